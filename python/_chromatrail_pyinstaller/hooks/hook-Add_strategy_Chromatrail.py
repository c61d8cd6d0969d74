"""`Add_strategy_Chromatrail` imports `os` and `sys` when it loads, and `io` and (on
POSIX) `fcntl` for the page it registers the strategy in."""

from _chromatrail_pyinstaller import INSTALLER_MODULES, POSIX_ONLY
from PyInstaller.compat import is_win

hiddenimports = [name for name in INSTALLER_MODULES if not (is_win and name in POSIX_ONLY)]
