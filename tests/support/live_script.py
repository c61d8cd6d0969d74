"""Scripting and expected call sequences for live runs against the recording fake host."""

from __future__ import annotations

DEFAULT_FROM_ADDR = "reports@chromatrail.example"

ARGS = dict(
    casino="Casino",
    table="Table",
    currency="EUR",
    base_unit=5,
    initial_balance=100,
    goal=50,
    max_loss=5,
    number=None,
    to_addr="player@example.org",
    version="v3",
    liveStats=False,
)


def args(**changes):
    return {**ARGS, **changes}


def script(host, passes, results=(), combination=None, partage=None):
    """Scripts the spin loop's questions, one code per pass:

    "." nothing; "b" stake only; "s" settlement only; "bs" stake and settlement;
    "c" betting time closed but the second can_I_bet answers false.
    """
    can, closed = [], []
    for p in passes:
        can.append("b" in p)
        closed.append("s" in p or "c" in p)
        if "s" in p or "c" in p:
            can.append("s" in p)
    host.op("Spinward.can_I_bet").answers(*can)
    host.op("Spinward.bet_time_closed").answers(*closed)
    host.op("Spinward.result_check").answers(*results)
    if combination is not None:
        host.op("Spinward.find_best_combination").returns(combination)
    if partage is not None:
        host.op("Spinward.la_partage_tables").returns(partage)


def log(host):
    """The calls as tuples: name, the values passed (lists as they were then), keywords if any."""
    return [(c.name, *c.values, *([c.kwargs] if c.kwargs else [])) for c in host.calls]


def run(chromatrail, **changes):
    return chromatrail.Chromatrail_Strategy(**args(**changes))


# Expected pieces of a call sequence --------------------------------------------------
def set_up(a, light_wait=None):
    """The calls up to the first pass: `light_wait` lists those of the light wait as the test
    expects them; by default the one question of a table that is not lit."""
    c, t = a["casino"], a["table"]
    calls = [
        ("time.time",),
        ("Spinward.find_best_combination", c, t, a["currency"], a["base_unit"], a["version"]),
        ("Spinward.max_bets", c, t),
    ]
    return calls + (light_wait if light_wait is not None else [("Spinward.is_light", c, t)])


def graph_start(a):
    ib = a["initial_balance"]
    return [
        ("Live_Graph.LiveGraph", "Live Stats", "Chromatrail", "assets/Spinward_logo.ico", ib),
        ("graph.update_graph", "Chromatrail", [0], [ib], 0),
        ("graph.keep_alive",),
    ]


def graph_point(spins, balances, stake):
    return [("graph.update_graph", "Chromatrail", spins, balances, stake), ("graph.keep_alive",)]


def can_bet(a):
    return [("Spinward.can_I_bet", a["casino"], a["table"])]


def closed(a):
    return [("Spinward.bet_time_closed", a["casino"], a["table"])]


def reads(a, *ns):
    return [("Spinward.result_check", a["casino"], a["table"], n) for n in ns]


def chips(a, balance, combination, colour):
    calls = []
    for unit, count in combination:
        calls.append(
            ("Spinward.click_at_base_unit", a["casino"], a["table"], a["currency"], unit, balance,
             a["initial_balance"], a["version"])
        )
        calls += [(f"Spinward.click_on_{colour}", a["casino"], a["table"])] * count
    return calls


def finish(a, spins, balances, outcome, goal, seconds=0, from_addr=DEFAULT_FROM_ADDR, graph=False):
    c = a["casino"]
    duration = f"0:00:{seconds:02d}"
    record = ["05/03/2026", c, "Chromatrail", a["base_unit"], a["initial_balance"], goal, balances[-1], outcome, duration]
    report = (c, a["table"], a["to_addr"], outcome, a["currency"], a["base_unit"], a["initial_balance"],
              balances[-1], goal, duration, "Chromatrail")
    calls = [
        ("time.time",),
        ("Spinward.format_time", seconds),
        ("datetime.now",),
        ("Spinward.save_balance", spins),
        ("Spinward.save_balance", balances),
        ("Spinward.save_data", record),
        ("Spinward.send_email", *report, {"from_addr": from_addr}),
    ]
    if graph:
        calls.append(("graph.run",))
    return calls
