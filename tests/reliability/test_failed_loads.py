"""A load of Chromatrail that fails after a callable has run takes back what that call set up.

The host's Live_Graph calls the simulator while it is imported by the module's body (finding
the function among the interpreter's objects) and then fails its import. Each failed load
leaves nothing of the module's registered behind: the host's modules go on changing, more
loads fail the same way than the interpreter has dict watchers to give, and a last load
succeeds, whose runs still follow every change of Percentages. Each case runs in a child
interpreter, so that a crash fails the test."""

import subprocess
import sys
import textwrap

import pytest

LIVE_GRAPH = '''
import builtins, gc, itertools, sys
import Percentages

simulator = next(o for o in gc.get_objects() if type(o) is type(len)
                 and getattr(o, "__name__", None) == "Chromatrail_Simulator")
Percentages.spin_wheel = itertools.repeat(2).__next__  # refers to nothing of this module
print("during the load:", simulator(1, 100, 50, 3))  # which keeps its lookup of spin_wheel
if builtins.GRAPH_FAILS:
    raise ImportError("graph window broken")
'''

CHILD = '''
import builtins, gc, sys
sys.path.insert(0, sys.argv[1])
failures = int(sys.argv[2])
import Percentages
for attempt in range(failures):
    builtins.GRAPH_FAILS = True
    try:
        import Chromatrail
    except ImportError as error:
        print("failed:", error)
    sys.modules.pop("Live_Graph", None)
    # The host goes on: its modules change, are dropped and made anew.
    gc.collect()
    references = sys.getrefcount(Percentages)
    Percentages.spin_wheel = lambda: 1
    del Percentages.spin_wheel
    gc.collect()
    print("references to Percentages as they were:", sys.getrefcount(Percentages) == references)
    vars(Percentages).clear()
    sys.modules.pop("Percentages")
    gc.collect()
    import Percentages
builtins.GRAPH_FAILS = False
import Chromatrail
spins = []
def spin():
    spins.append(len(spins))
    if len(spins) == 2:
        Percentages.spin_wheel = lambda: 2  # every later spin loses
    return 1
Percentages.spin_wheel = spin
print("loaded:", Chromatrail.Chromatrail_Simulator(1, 100, 50, 3), len(spins))
'''


@pytest.mark.parametrize("failures", [1, 12])
def test_a_load_failed_after_a_call_leaves_nothing_registered(subprocess_env, tmp_path, failures):
    (tmp_path / "Live_Graph.py").write_text(LIVE_GRAPH)
    (tmp_path / "Percentages.py").write_text("")
    # The interpreter's debug allocator makes a use of freed memory fail at once.
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", textwrap.dedent(CHILD), str(tmp_path), str(failures)],
                          env=subprocess_env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"exit status {proc.returncode}: {proc.stderr[-3000:]}"
    failed = ["during the load: no", "failed: graph window broken", "references to Percentages as they were: True"]
    assert proc.stdout.splitlines() == failed * failures + ["during the load: no", "loaded: no 2"]
