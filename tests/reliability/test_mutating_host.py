"""What the module walks may change under it: host answers and number objects that empty,
grow and refill the containers of a call from inside the call (support/mutating_host.py). The
cases run in a child interpreter, so that a crash fails the test."""

import os
import subprocess
import sys

import pytest

SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
CASES = 300


@pytest.mark.timeout(900)
@pytest.mark.parametrize(
    "name", ["Chromatrail_Strategy", "Chromatrail_Simulator", "Chromatrail_Percentage", "Chromatrail_Optimal_Base_Unit"]
)
def test_containers_changed_from_inside_the_call(subprocess_env, name):
    proc = subprocess.run(
        [sys.executable, os.path.join(SUPPORT, "mutating_host.py"), name, str(CASES)],
        env=subprocess_env,
        capture_output=True,
        text=True,
        timeout=850,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.splitlines()[-1] == f"{CASES} cases"
