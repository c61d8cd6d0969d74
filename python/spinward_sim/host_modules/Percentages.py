"""The host module Percentages: spin_wheel draws from the installed simulated host's practice wheel."""

from spinward_sim.host import current


def spin_wheel():
    return current().spin_wheel()
