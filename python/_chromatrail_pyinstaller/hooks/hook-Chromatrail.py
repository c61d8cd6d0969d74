"""`Chromatrail` imports, when it loads, the host modules and `time`, `datetime`, `random`."""

import os
from importlib.machinery import PathFinder

from _chromatrail_pyinstaller import HOST_MODULES, STRATEGY_STANDARD_MODULES
from PyInstaller.utils.hooks import logger

hiddenimports = list(STRATEGY_STANDARD_MODULES)


def simulated_host_modules(module_graph):
    """The host modules that the simulated host `spinward_sim` (when the host imports it) brings as
    data, in its folder `host_modules`, which it puts on sys.path before importing the plug-in."""
    node = module_graph.find_node("spinward_sim", create_nspkg=False)
    folders = [os.path.join(folder, "host_modules") for folder in (getattr(node, "packagepath", None) or [])]
    return {name for name in HOST_MODULES if folders and PathFinder.find_spec(name, folders) is not None}


def hook(hook_api):
    graph = hook_api.module_graph
    found, missing = [], []
    for name in HOST_MODULES:
        node = graph.find_node(name, create_nspkg=False)  # the host's script may import it itself
        known = node is not None and getattr(node, "filename", None) is not None  # not a missing one
        (found if known or PathFinder.find_spec(name, graph.path) is not None else missing).append(name)
    hook_api.add_imports(*found)
    missing = [name for name in missing if name not in simulated_host_modules(graph)]
    if missing:
        many = len(missing) > 1
        logger.warning(
            "Chromatrail imports the host module%s %s when it loads, but this build cannot find %s: the frozen "
            "host will stop with ModuleNotFoundError. Put %s folder on the search path (--paths) or beside the "
            "host's script.", "s" if many else "", ", ".join(missing), "them" if many else "it",
            "their" if many else "its")
