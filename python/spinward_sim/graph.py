"""The host's live balance graph, drawn with matplotlib.

With a display the graph is a window that follows the run; without one (or when the host is told
not to open windows) it is drawn off screen with the Agg backend. Either way `run` saves the final
graph as a PNG; with a window it then keeps the window open until the user closes it.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

NON_INTERACTIVE = {"agg", "cairo", "pdf", "pgf", "ps", "svg", "template"}


def display_available() -> bool:
    """Whether a window can be shown: always on Windows and macOS, with an X or Wayland display elsewhere."""
    if sys.platform.startswith(("win", "darwin")):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


class LiveGraph:
    def __init__(self, title, strategy, icon, initial_balance, *, png_path: Path, show_window: bool):
        self.title = title
        self.strategy = strategy
        self.icon = icon  # the host's window icon; the simulated host draws no icon
        self.initial_balance = initial_balance
        self.png_path = Path(png_path)
        self.spins: list = [0]
        self.balances: list = [initial_balance]
        self.stake = 0
        self.updates = 0
        self.window = False
        if show_window:
            import matplotlib.pyplot as plt

            if plt.get_backend().lower() not in NON_INTERACTIVE:
                self._plt = plt
                plt.ion()
                self.figure = plt.figure(title)
                self.window = True
        if not self.window:
            from matplotlib.backends.backend_agg import FigureCanvasAgg
            from matplotlib.figure import Figure

            self.figure = Figure()
            FigureCanvasAgg(self.figure)
        self.figure.set_size_inches(9, 5)
        self.axes = self.figure.add_subplot()
        (self.line,) = self.axes.plot(self.spins, self.balances, color="tab:blue", marker=".", label=strategy)
        self.axes.axhline(initial_balance, color="grey", linestyle="--", linewidth=1, label="starting balance")
        self.axes.set_xlabel("spins")
        self.axes.set_ylabel("balance")
        self.axes.grid(True, alpha=0.3)
        self.axes.legend(loc="upper left")
        self._caption()

    def _caption(self) -> None:
        self.axes.set_title(f"{self.title}: {self.strategy}, balance {self.balances[-1]} after "
                            f"{self.spins[-1]} spins, stake {self.stake}")

    def update_graph(self, strategy, spins, balances, stake) -> None:
        """Follows the run's own lists; they grow in place between updates."""
        if len(spins) != len(balances):
            raise ValueError(f"{len(spins)} spin counts for {len(balances)} balances")
        self.strategy, self.spins, self.balances = strategy, spins, balances
        if stake:  # the final update passes 0: the caption keeps the stake played
            self.stake = stake
        self.updates += 1
        self.line.set_data(spins, balances)
        self.line.set_label(strategy)
        if self.window:
            self._redraw()
            self.figure.canvas.draw_idle()

    def _redraw(self) -> None:
        self.axes.relim()
        self.axes.autoscale_view()
        self._caption()

    def keep_alive(self) -> None:
        """Lets an open window handle its events between two updates."""
        if self.window:
            self.figure.canvas.flush_events()

    def run(self) -> None:
        self._redraw()
        self.png_path.parent.mkdir(parents=True, exist_ok=True)
        self.figure.savefig(self.png_path, dpi=100)
        if self.window:
            self._plt.ioff()
            self._plt.show()
