"""A small host that ships the plug-in, as the freeze tests build it: it registers the strategy in
its page, estimates, searches and plays a short live run at the simulated casino, and prints what
it found, ending with the strategy list of its page.

Its host modules `Spinward`, `Percentages` and `Live_Graph` stand beside it, as a host's own
modules do; only the plug-in imports them. Frozen, its page `index.html` lies in the bundle folder
(sys._MEIPASS); run from its folder, that folder stands for the bundle.
"""

import os
import sys
import tempfile

from spinward_sim import SimHost, install

if not getattr(sys, "frozen", False):
    sys._MEIPASS = os.path.dirname(os.path.abspath(__file__))

MONEY = (20, 5, 10)  # starting balance, goal, loss limit


def main():
    with tempfile.TemporaryDirectory() as storage:
        host = SimHost(storage, seed=7, light_seconds=0, show_window=False, echo=False)
        install(host)
        host.deposit(MONEY[0])

        import Add_strategy_Chromatrail  # the import registers the strategy in the page
        import Chromatrail

        Chromatrail.time = host.clock  # the table's virtual time: no waiting
        table = "European Roulette"
        print("estimate:", Chromatrail.Chromatrail_Percentage(1, *MONEY))
        best, percentage = Chromatrail.Chromatrail_Optimal_Base_Unit(host.casino, table, host.currency, *MONEY)
        print("best base unit:", best, percentage)
        Chromatrail.Chromatrail_Strategy(host.casino, table, host.currency, best, *MONEY, None,
                                         "player@example.com", host.version, False)
        record = host.records[-1]
        print("live run:", record[7], "final balance", record[6], "ledger", host.ledger.balance)
        page = Add_strategy_Chromatrail.file_path_html
        print("page:", os.path.relpath(page, sys._MEIPASS))
        with open(page, encoding="utf-8") as file:
            for line in file:
                if "<option" in line:
                    print(line.strip())


if __name__ == "__main__":
    main()
