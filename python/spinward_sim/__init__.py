"""A simulated Spinward host: a European roulette casino with virtual time, its own ledger,
stored data, mail and the live graph, for playing the Chromatrail modules without a real host.

The folder `host_modules` holds the host modules `Spinward`, `Percentages` and `Live_Graph`;
put it on sys.path (`HOST_MODULES`) before the strategy module is imported.
"""

import os

HOST_MODULES = os.path.join(os.path.dirname(os.path.realpath(__file__)), "host_modules")

__all__ = ["CATALOGUE", "HOST_MODULES", "SimHost", "TableRules", "current", "install"]

_SUBMODULES = ("catalogue", "demo", "files", "graph", "host", "money", "table")

# The host and the tables are imported when first named, so that a command that needs one fact of
# a table (chromatrail-odds, the pace of the demo's table) does not start the whole host (mail,
# storage) with it.
TYPE_CHECKING = False  # true for type checkers; typing itself is not imported for it
if TYPE_CHECKING:
    from spinward_sim.catalogue import CATALOGUE, TableRules
    from spinward_sim.host import SimHost, current, install


def __getattr__(name: str) -> object:
    if name in ("SimHost", "current", "install"):
        from spinward_sim import host

        return getattr(host, name)
    if name in ("CATALOGUE", "TableRules"):
        from spinward_sim import catalogue

        return getattr(catalogue, name)
    if name in _SUBMODULES:
        import importlib

        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
