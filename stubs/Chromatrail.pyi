# Types of the extension module Chromatrail (strategy/): the live run and the three off-line
# tools. Installed as the stub-only package Chromatrail-stubs.
import random as random
import time as time
from datetime import datetime as datetime
from types import ModuleType
from typing import Any, Literal

# The host's modules, bound at load.
Spinward: ModuleType
Percentages: ModuleType
Live_Graph: ModuleType

__test__: dict[str, Any]

# casino, currency and version are the host's own values, handed back to it unchanged.
def Chromatrail_Strategy(
    casino: object,
    table: str,
    currency: object,
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    number: object,
    to_addr: str,
    version: object,
    liveStats: bool,
) -> None: ...
def Chromatrail_Simulator(
    base_unit: float, initial_balance: float, goal: float, max_loss: float
) -> Literal["yes", "no"]: ...
def Chromatrail_Percentage(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> float: ...
def Chromatrail_Optimal_Base_Unit(
    casino: object, table: str, currency: object, initial_balance: float, goal: float, max_loss: float
) -> tuple[float, float]: ...
