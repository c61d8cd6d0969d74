"""PyInstaller hooks of the Chromatrail plug-in, found through the `pyinstaller40` entry point
`hook-dirs`: a host that imports the plug-in's modules is frozen with no extra flag.

The extension modules import modules from C when they load, where the freezer's analysis
cannot see them: `Chromatrail` the host modules and `time`, `datetime`, `random`;
`Add_strategy_Chromatrail` `os`, `sys` and, for the page, `io` and `fcntl`. The hooks
declare them. The host modules are the host's own: the hook of `Chromatrail` finds them on the
build's search path (the host script's folder and `--paths`) and names those it cannot find in one
warning. The simulated host `spinward_sim` brings its host modules and its sample page as data.
"""

import os

HOOKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hooks")

# What `Chromatrail` imports when it loads, in its order: the host modules and the standard ones.
HOST_MODULES = ("Spinward", "Percentages", "Live_Graph")
STRATEGY_STANDARD_MODULES = ("time", "datetime", "random")
# What `Add_strategy_Chromatrail` imports: at load, and to read, write and lock the page.
INSTALLER_MODULES = ("os", "sys", "io", "fcntl")
# `fcntl` is POSIX only; without it the page is written without its lock.
POSIX_ONLY = ("fcntl",)


def get_hook_dirs():
    return [HOOKS]
