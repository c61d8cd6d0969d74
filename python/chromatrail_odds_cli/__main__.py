import sys

from chromatrail_odds_cli import main

sys.exit(main())
