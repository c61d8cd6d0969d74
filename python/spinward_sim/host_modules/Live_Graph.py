"""The host module Live_Graph: LiveGraph makes a graph of the installed simulated host."""

from spinward_sim.host import current


def LiveGraph(title, strategy, icon, initial_balance):
    return current().LiveGraph(title, strategy, icon, initial_balance)
