"""The host module Spinward: every operation is the one of the installed simulated host."""

from spinward_sim.host import SPINWARD_OPERATIONS, current


def __getattr__(name):
    if name in SPINWARD_OPERATIONS:
        return getattr(current(), name)
    raise AttributeError(f"module 'Spinward' has no attribute {name!r}")
