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

# The session in time: within the budget (spins, or seconds at seconds_per_spin a spin: the
# spins that end within it), the probability that the run has reached its goal, has stopped at
# its loss limit, or is still playing; the same at every spin from 0 to the budget; the session
# length's quantiles (None when not reached within spins_followed spins), in seconds only with
# a pace. states is the number of balance states followed (0 when no spin is played).
class _Horizon(TypedDict):
    base_unit: float
    stake: float
    spins: int
    seconds: float | None
    seconds_per_spin: float | None
    goal_reached: float
    loss_limit_reached: float
    still_playing: float
    median_spins: int | None
    median_seconds: float | None
    p90_spins: int | None
    p90_seconds: float | None
    p99_spins: int | None
    p99_seconds: float | None
    spins_followed: int
    states: int
    goal_reached_by_spin: list[float]
    loss_limit_reached_by_spin: list[float]
    still_playing_by_spin: list[float]

def session_horizon(
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    *,
    spins: SupportsIndex | None = None,
    seconds: float | None = None,
    seconds_per_spin: float | None = None,
    spin_limit: SupportsIndex | None = None,
    la_partage: bool = False,
) -> _Horizon: ...

# One candidate of the search: as in the session plan, with the exact probability that the
# plug-in's sampled search returns it and whether its goal probability is the highest.
class _Pick(TypedDict):
    base_unit: float
    admissible: bool
    refused_by: Literal["goal", "initial_balance", "max_loss", "stake"] | None
    goal_probability: float
    exact_best: bool
    pick_probability: float

class _Reliability(TypedDict):
    runs: int
    candidates: list[_Pick]
    best_picked: float
    best_missed: float
    expected_shortfall_points: float

def search_reliability(
    candidates: Iterable[float],
    initial_balance: float,
    goal: float,
    max_loss: float,
    *,
    la_partage: bool = False,
    runs: SupportsIndex = 1000,
) -> _Reliability: ...
