# Types of the extension module chromatrail_odds (odds/): the exact odds of the strategy's
# money management. Installed as the stub-only package chromatrail_odds-stubs.
from collections.abc import Iterable
from typing import Literal, SupportsIndex, TypedDict, TypeVar

_Unit = TypeVar("_Unit", bound=float)

__version__: str

def goal_probability(
    base_unit: float, initial_balance: float, goal: float, max_loss: float, *, la_partage: bool = False
) -> float: ...
def expected_spins(
    base_unit: float, initial_balance: float, goal: float, max_loss: float, *, la_partage: bool = False
) -> float: ...
def expected_staked(
    base_unit: float, initial_balance: float, goal: float, max_loss: float, *, la_partage: bool = False
) -> float: ...
def expected_loss(
    base_unit: float, initial_balance: float, goal: float, max_loss: float, *, la_partage: bool = False
) -> float: ...

# One row of a session plan: the candidate itself, whether the search estimates it and, when it
# does not, the first test that refused it; the expectations are None for a candidate not played.
# An admissible candidate whose chain is beyond the exact solver's size is not solved: not_solved
# says why, its goal probability and expectations are None, and the search leaves it out.
class _PlanRow(TypedDict):
    base_unit: float
    admissible: bool
    refused_by: Literal["goal", "initial_balance", "max_loss", "stake"] | None
    best: bool
    stake: float | None
    not_solved: str | None
    goal_probability: float | None
    expected_spins: float | None
    expected_staked: float | None
    expected_loss: float | None

def session_plan(
    candidates: Iterable[float], initial_balance: float, goal: float, max_loss: float, *, la_partage: bool = False
) -> list[_PlanRow]: ...

# The best candidate itself (not a copy) and its goal probability, among the candidates that were
# solved (a RuntimeWarning names each one that was not; ValueError when none was).
def optimal_base_unit(
    candidates: Iterable[_Unit], initial_balance: float, goal: float, max_loss: float, *, la_partage: bool = False
) -> tuple[_Unit, float]: ...
def wilson_interval(successes: SupportsIndex, n: SupportsIndex, z: float = 1.96) -> tuple[float, float]: ...
