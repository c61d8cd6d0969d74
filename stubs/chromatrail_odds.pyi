# Types of the extension module chromatrail_odds (odds/): the exact odds of the strategy's
# money management. Installed as the stub-only package chromatrail_odds-stubs.
from collections.abc import Iterable
from typing import SupportsIndex, TypeVar

_Unit = TypeVar("_Unit", bound=float)

__version__: str

def goal_probability(
    base_unit: float, initial_balance: float, goal: float, max_loss: float, *, la_partage: bool = False
) -> float: ...
def expected_spins(
    base_unit: float, initial_balance: float, goal: float, max_loss: float, *, la_partage: bool = False
) -> float: ...

# The best candidate itself (not a copy) and its goal probability.
def optimal_base_unit(
    candidates: Iterable[_Unit], initial_balance: float, goal: float, max_loss: float, *, la_partage: bool = False
) -> tuple[_Unit, float]: ...
def wilson_interval(successes: SupportsIndex, n: SupportsIndex, z: float = 1.96) -> tuple[float, float]: ...
