"""The host's live balance graph, drawn with matplotlib.

With a display the graph is a window that follows the run; without one (or when the host is told
not to open windows) it is drawn off screen with the Agg backend. Either way `run` saves the final
graph as a PNG; with a window it then keeps the window open until the user closes it.

Beside the balance line the graph draws the starting balance and the levels the host knows of the
run (the goal and the loss limit), each labelled at the right of the plot; the legend sits below the
plot, where it covers no point.
"""

from __future__ import annotations

import io
import os
import sys
from pathlib import Path

from spinward_sim.files import naming, replace_file

NON_INTERACTIVE = {"agg", "cairo", "pdf", "pgf", "ps", "svg", "template"}
LEVEL_COLOURS = {"goal": "tab:green", "loss limit": "tab:red"}


def available() -> bool:
    """Whether matplotlib, which draws the graph, can be imported."""
    try:
        import matplotlib.figure  # noqa: F401
        from matplotlib.backends import backend_agg  # noqa: F401
    except ImportError:
        return False
    return True


def display_available() -> bool:
    """Whether a window can be shown: always on Windows and macOS, with an X or Wayland display elsewhere."""
    if sys.platform.startswith(("win", "darwin")):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


class LiveGraph:
    def __init__(self, title, strategy, icon, initial_balance, *, png_path: Path, show_window: bool,
                 currency: str | None = None, levels: dict | None = None):
        self.title = title
        self.strategy = strategy
        self.icon = icon  # the host's window icon; the simulated host draws no icon
        self.initial_balance = initial_balance
        self.png_path = Path(png_path)
        self.currency = currency
        self.spins: list = [0]
        self.balances: list = [initial_balance]
        self.stake = 0
        self.updates = 0
        self.window = False
        self.saved = False  # whether `run` wrote the PNG
        if show_window:
            import matplotlib.pyplot as plt

            if plt.get_backend().lower() not in NON_INTERACTIVE:
                self._plt = plt
                plt.ion()
                self.figure = plt.figure(title, layout="constrained")
                self.window = True
        if not self.window:
            from matplotlib.backends.backend_agg import FigureCanvasAgg
            from matplotlib.figure import Figure

            self.figure = Figure(layout="constrained")
            FigureCanvasAgg(self.figure)
        from matplotlib.ticker import MaxNLocator

        self.figure.set_size_inches(9, 5)
        self.axes = self.figure.add_subplot()
        (self.line,) = self.axes.plot(self.spins, self.balances, color="tab:blue", marker=".", label=strategy,
                                      zorder=3)
        self.levels = {"starting balance": initial_balance, **(levels or {})}
        for label, value in self.levels.items():
            colour = LEVEL_COLOURS.get(label, "grey")
            self.axes.axhline(value, color=colour, linestyle="--", linewidth=1, label=f"{label} {self._amount(value)}")
            self.axes.annotate(label, (1, value), xycoords=self.axes.get_yaxis_transform(), xytext=(4, 0),
                               textcoords="offset points", va="center", color=colour, fontsize="small",
                               annotation_clip=False)
        self.axes.xaxis.set_major_locator(MaxNLocator(integer=True))  # whole spins
        self.axes.set_xlabel("spins")
        self.axes.set_ylabel(f"balance ({currency})" if currency else "balance")
        self.axes.grid(True, alpha=0.3)
        self.legend = None
        self._caption()

    def _amount(self, value) -> str:
        return f"{value} {self.currency}" if self.currency else f"{value}"

    def _caption(self) -> None:
        stake = f"stake {self._amount(self.stake)}" if self.stake else "no stake placed"
        self.axes.set_title(f"{self.title}: {self.strategy}, balance {self._amount(self.balances[-1])} after "
                            f"{self.spins[-1]} spins, {stake}")
        if self.legend is not None:
            self.legend.remove()
        # Below the plot, outside the axes: it never covers a point.
        self.legend = self.figure.legend(loc="outside lower center", ncols=len(self.levels) + 1, fontsize="small",
                                         frameon=False)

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
        self.axes.set_autoscalex_on(True)
        self.axes.autoscale_view()
        if self.spins[-1] == 0:  # no spin yet: spins 0 and 1 in view, not fractions around 0
            self.axes.set_xlim(-0.5, 1.5)
        self._caption()

    def keep_alive(self) -> None:
        """Lets an open window handle its events between two updates."""
        if self.window:
            self.figure.canvas.flush_events()

    def run(self) -> None:
        self._redraw()
        image = io.BytesIO()
        self.figure.savefig(image, format="png", dpi=100)
        with naming(self.png_path):
            self.png_path.parent.mkdir(parents=True, exist_ok=True)
        replace_file(self.png_path, image.getvalue())  # a link at the path is replaced, never written through
        self.saved = True
        if self.window:
            self._plt.ioff()
            self._plt.show()
