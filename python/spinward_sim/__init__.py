"""A simulated Spinward host: a European roulette casino with virtual time, its own ledger,
stored data, mail and the live graph, for playing the Chromatrail modules without a real host.

The folder `host_modules` holds the host modules `Spinward`, `Percentages` and `Live_Graph`;
put it on sys.path (`HOST_MODULES`) before the strategy module is imported.
"""

from pathlib import Path

from spinward_sim.host import SimHost, current, install
from spinward_sim.table import CATALOGUE, TableRules

HOST_MODULES = str(Path(__file__).resolve().parent / "host_modules")

__all__ = ["CATALOGUE", "HOST_MODULES", "SimHost", "TableRules", "current", "install"]
