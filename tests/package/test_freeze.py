"""The plug-in inside a host frozen with PyInstaller, by the hooks that the package installs and no
extra flag: a small host in one-file and one-folder mode (frozen_host/host.py), the demo in one-folder
mode, and the warning of a build that cannot find a host module. The builds run at once, in a
temporary folder, with matplotlib left out."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import spinward_sim
from spinward_sim.demo import ANCHOR, OPTION_LINE

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SIMULATED = Path(spinward_sim.__file__).resolve().parent
ORDER = ['<option value="Orvanta">Orvanta</option>', '<option value="Chromatrail">Chromatrail</option>',
         '<option value="Paroli">Paroli</option>']
HOST_MODULE_WARNING = "Chromatrail imports the host module"
LEDGER_EQUAL = "Ledger check: the casino's ledger equals the strategy's final balance"
SMALL = ["--balance", "20", "--goal", "5", "--max-loss", "10", "--base-unit", "1", "--light", "0"]


def imports_from_c(folder):
    """The modules that the C++ sources of a module import: by name, and the strategy's by the
    interned names of its body."""
    text = "".join(path.read_text(encoding="utf-8") for path in sorted((ROOT / folder).glob("*.cpp")))
    found = set(re.findall(r'PyImport_ImportModule\("(\w+)"\)', text))
    for literal, interned in re.findall(r'import_and_bind\(\w+, (?:"(\w+)"|n\.(\w+)\.get\(\))\)', text):
        found.add(literal or interned)
    if re.search(r"^\s*import_datetime_class\(s\);", text, re.M):
        found.add("datetime")
    return found - {"builtins"}  # built into every interpreter


@pytest.mark.skipif(not (ROOT / "strategy").is_dir(), reason="needs the C++ sources")
def test_the_hooks_declare_every_module_the_extension_modules_import():
    import _chromatrail_pyinstaller as hooks

    assert imports_from_c("strategy") == {*hooks.HOST_MODULES, *hooks.STRATEGY_STANDARD_MODULES}
    assert imports_from_c("installer") == set(hooks.INSTALLER_MODULES)
    assert imports_from_c("odds") == set()


@pytest.fixture(scope="module")
def pyinstaller():
    if importlib.util.find_spec("PyInstaller") is None:
        if os.environ.get("CI"):
            pytest.fail("PyInstaller is not installed, and CI runs the freeze tests: pip install '.[test]'")
        pytest.skip("PyInstaller is not installed (pip install '.[test]' brings it)")


def clean_env(**extra):
    """The environment of a build or of a frozen program: no search path of the test run's."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DISPLAY", "WAYLAND_DISPLAY")}
    env.update(extra)
    return env


def analysis(script, datas=()):
    return (f"a = Analysis([{str(script)!r}], datas={list(datas)!r}, excludes=['matplotlib'])\n"
            "pyz = PYZ(a.pure)\n")


def one_file(name):
    # Stripped: the interpreter's library unstripped takes most of the build's time to compress.
    return f"EXE(pyz, a.scripts, a.binaries, a.datas, [], name={name!r}, console=True, strip=True)\n"


def one_folder(name):
    return (f"exe = EXE(pyz, a.scripts, [], exclude_binaries=True, name={name!r}, console=True)\n"
            f"COLLECT(exe, a.binaries, a.datas, name={name!r})\n")


class Build:
    """One PyInstaller run of a spec file, started at once; `wait` gives its log."""

    def __init__(self, folder: Path, spec_text: str):
        self.folder = folder
        spec = folder / "build.spec"
        spec.write_text(spec_text, encoding="utf-8")
        self.log = folder / "build.log"
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "PyInstaller", "--noconfirm", "--distpath", str(folder / "dist"),
                 "--workpath", str(folder / "work"), str(spec)],
                cwd=folder, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                env=clean_env(PYINSTALLER_CONFIG_DIR=str(folder / "config")))

    def wait(self):
        """The exit status (None when it had to be stopped) and the log."""
        try:
            status = self.process.wait(timeout=240)
        except subprocess.TimeoutExpired:
            status = None
        finally:
            self.process.kill()
            self.process.wait()
        return status, self.log.read_text(encoding="utf-8", errors="replace")


@pytest.fixture(scope="module")
def builds(pyinstaller, tmp_path_factory):
    """The small host (its host modules and page beside it, as a host's own), the demo, and a host
    whose build finds only one of its host modules, built at the same time."""
    host = tmp_path_factory.mktemp("host")
    shutil.copy(HERE / "frozen_host" / "host.py", host)
    for module in (SIMULATED / "host_modules").glob("*.py"):
        shutil.copy(module, host)
    page = host / "index.html"
    shutil.copy(SIMULATED / "sample_page" / "index.html", page)
    source = tmp_path_factory.mktemp("source") / "host"  # the unfrozen host runs from a copy, with its own page
    shutil.copytree(host, source)

    demo = tmp_path_factory.mktemp("demo")
    (demo / "demo.py").write_text("import sys\nfrom spinward_sim.demo import main\nsys.exit(main())\n")

    partial = tmp_path_factory.mktemp("partial")
    (partial / "partial.py").write_text("import Add_strategy_Chromatrail\nimport Chromatrail\n")
    (partial / "Spinward.py").write_text("")

    started = {
        "host": Build(host, analysis(host / "host.py", [(str(page), ".")]) + one_file("host-one-file")
                      + one_folder("host")),
        "demo": Build(demo, analysis(demo / "demo.py") + one_folder("demo")),
        "partial": Build(partial, analysis(partial / "partial.py")),  # the analysis only
    }
    ended = {name: build.wait() for name, build in started.items()}
    for name, (status, log) in ended.items():
        assert status == 0, f"the build of {name} failed:\n{log}"
    logs = {name: log for name, (_, log) in ended.items()}
    return {"host": host, "source": source, "demo": demo, "logs": logs}


def run(command, cwd, timeout=120):
    return subprocess.run(command, cwd=cwd, env=clean_env(), capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def unfrozen(builds):
    done = run([sys.executable, str(builds["source"] / "host.py")], cwd=builds["source"])
    assert done.returncode == 0 and done.stderr == "", done.stdout + done.stderr
    return done.stdout


def page_lines(lines):
    return [line.strip() for line in lines if "<option" in line]


# The page lies in the bundle's root: unpacked for the run (one-file), or in _internal/ (one-folder),
# where the registration's change stays.
@pytest.mark.parametrize("program, kept_page", [("host-one-file", None),
                                                ("host/host", "host/_internal/index.html")])
def test_the_frozen_host_runs_as_it_does_unfrozen(builds, unfrozen, tmp_path, program, kept_page):
    dist = builds["host"] / "dist"
    done = run([str(dist / program)], cwd=tmp_path)
    assert done.stderr == "" and done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == unfrozen
    lines = done.stdout.splitlines()
    assert "page: index.html" in lines
    options = page_lines(lines)
    at = options.index(ORDER[0])
    assert options[at:at + 3] == ORDER
    if kept_page is not None:
        lines = (dist / kept_page).read_text(encoding="utf-8").splitlines()
        (at,) = [i for i, line in enumerate(lines) if ANCHOR in line]
        assert lines[at + 1] == OPTION_LINE and page_lines(lines[at:at + 3]) == ORDER


def test_the_builds_find_every_module_with_no_flag(builds):
    # The host's own modules stand beside its script; the demo's come with spinward_sim as data.
    for name in ("host", "demo"):
        log = builds["logs"][name]
        assert HOST_MODULE_WARNING not in log and "Hidden import" not in log, log


def test_a_host_module_the_build_cannot_find_is_named_in_one_warning(builds):
    log = builds["logs"]["partial"]
    warnings = [line for line in log.splitlines() if "WARNING" in line and "Chromatrail" in line]
    assert len(warnings) == 1, log
    assert "host modules Percentages, Live_Graph when it loads" in warnings[0]
    assert "Spinward" not in warnings[0] and "Hidden import" not in log


def test_the_frozen_demo_plays(builds, tmp_path):
    output = tmp_path / "out"
    done = run([str(builds["demo"] / "dist" / "demo" / "demo"), "--output", str(output), "--no-window", *SMALL],
               cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr.startswith("chromatrail-demo: notice: matplotlib is not installed")  # left out
    assert done.stderr.count("\n") == 1, done.stderr
    assert f"Registration: {output / 'index.html'} holds the Chromatrail option" in done.stdout
    assert LEDGER_EQUAL in done.stdout
    assert OPTION_LINE in (output / "index.html").read_text(encoding="utf-8").splitlines()
