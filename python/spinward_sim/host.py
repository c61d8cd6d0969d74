"""The simulated host application: one casino with its tables, the practice wheel, the output
folder for stored data and mail, and the live graph.

The host modules `Spinward`, `Percentages` and `Live_Graph` (in the folder `host_modules`) hand
every operation to the host installed with `install`. Tests may instead bind `modules()` as the
attributes of the strategy module.
"""

from __future__ import annotations

import contextlib
import csv
import email.policy
import email.utils
import os
import re
import types
from dataclasses import dataclass
from email import message_from_bytes
from email.headerregistry import HeaderRegistry
from email.message import EmailMessage
from pathlib import Path

from chromatrail_odds_cli.options import shown
from chromatrail_odds_cli.texts import clock_time
from spinward_sim import money
from spinward_sim.files import naming
from spinward_sim.graph import LiveGraph, display_available
from spinward_sim.table import CATALOGUE, Ledger, Table, TableRules, VirtualClock, Wheel

# The operations of the host module Spinward, which this host and the tests' recording fake offer.
SPINWARD_OPERATIONS = (
    "find_best_combination",
    "max_bets",
    "is_light",
    "mute",
    "speak_message",
    "can_I_bet",
    "click_at_base_unit",
    "click_on_red",
    "click_on_black",
    "bet_time_closed",
    "result_check",
    "la_partage_tables",
    "format_time",
    "save_balance",
    "save_data",
    "send_email",
    "get_base_units",
)

RECORD_HEADER = ("date", "casino", "strategy", "base_unit", "initial_balance", "goal", "balance", "result",
                 "total_time")
REPORT_FIELDS = ("Casino", "Table", "Recipient", "Result", "Currency", "Base unit", "Initial balance",
                 "Final balance", "Goal", "Total time", "Strategy")
SERIES_HEADER = ("run", "spin", "balance")

RECORDS_CSV = "run_records.csv"
SERIES_CSV = "balance_series.csv"
GRAPH_PNG = "live_stats.png"
OUTBOX = "outbox"
MAIL_NAME = re.compile(r"(\d+)-.*\.eml")
DOMAIN_LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
DOMAIN = re.compile(rf"{DOMAIN_LABEL}(?:\.{DOMAIN_LABEL})+")
# Never write through a link standing at a file's path: opening one fails (ELOOP).
O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)

_HEADERS = HeaderRegistry()


def single_mailbox(text) -> str:
    """`text` when it is exactly one plain e-mail address, name@domain.tld; ValueError otherwise.

    The standard library's parser of a To header must find one mailbox in it, with no display name,
    comment, group, encoded word, quoted name or defect, whose address is `text` itself, on a host
    name with a dot; and the header a mail is sent with must read back as that one address."""
    refused = ValueError(f"not one plain e-mail address (name@domain.tld): {shown(str(text))}")
    if not isinstance(text, str) or not text.isascii() or not text.isprintable() or any(c in text for c in '"\\'):
        raise refused
    try:
        header = _HEADERS("To", text)
        groups, addresses = header.groups, header.addresses
        if header.defects or len(groups) != 1 or groups[0].display_name is not None or len(addresses) != 1:
            raise refused
        (mailbox,) = addresses
        if mailbox.display_name or mailbox.addr_spec != text or not DOMAIN.fullmatch(mailbox.domain):
            raise refused
        message = EmailMessage()
        message["To"] = text
        sent = message_from_bytes(message.as_bytes(policy=email.policy.SMTP), policy=email.policy.default)
        if [a.addr_spec for a in sent["To"].addresses] != [text]:
            raise refused
    except ValueError:
        raise refused from None
    except Exception:  # the parser's own faults on text it does not expect (IndexError on "p@")
        raise refused from None
    return text


class StorageError(Exception):
    """A file or folder of the host's storage that cannot be used; the text names it and the cause."""


@dataclass
class Divergence:
    """The first stake at which the balance the player's side told the host differs from the casino's."""

    table: str
    spin: int
    told: object
    casino_cents: int


class SimHost:
    def __init__(self, output: Path | str, *, seed=0, casino="Spinward Demo Casino", currency="EUR",
                 version="sim-1", tables: dict[str, TableRules] | None = None, light_seconds: float = 0.0,
                 poll_seconds: float = 0.25, show_window: bool | None = False, echo: bool = True):
        self.output = Path(output)
        self.seed = seed
        self.casino = casino
        self.currency = currency
        self.version = version
        self.catalogue = dict(CATALOGUE if tables is None else tables)
        self.clock = VirtualClock()
        self.ledger = Ledger()
        self.practice_wheel = Wheel(f"{seed}/practice")
        self.spin_wheel = self.practice_wheel.spin  # Percentages.spin_wheel
        self.tables: dict[str, Table] = {}
        self.light_until = self.clock.now + light_seconds
        self.poll_seconds = poll_seconds
        self.show_window = display_available() if show_window is None else show_window
        self.echo = echo
        self.mutes = 0
        self.notices: list[str] = []  # every notice printed
        self.spoken: list[str] = []  # the spoken ones among them
        self.records: list[list] = []
        self.series: list[list] = []
        self.mails: list[Path] = []
        self.written: list[Path] = []  # the storage files written to, in order (each once)
        self.graphs: list[LiveGraph] = []
        self.divergence: Divergence | None = None
        self.graph_levels: dict[str, object] = {}  # labelled balance levels the graph draws
        self._pending_series: list | None = None

    # Set-up of a session ---------------------------------------------------------------------
    def deposit(self, amount) -> None:
        """Credits the player's casino account with an amount of whole cents."""
        self.ledger.book(self.clock.now, "cashier", 0, "deposit", money.to_cents(amount))

    def prepare_storage(self) -> None:
        """Makes the outbox and checks, before a run, that the host can store what a run hands it:
        StorageError or OSError (naming the path) when it cannot."""
        outbox = self.output / OUTBOX
        if outbox.exists() and not outbox.is_dir():
            raise StorageError(f"the outbox {outbox} is a file, not a folder")
        outbox.mkdir(parents=True, exist_ok=True)
        for name in (RECORDS_CSV, SERIES_CSV, GRAPH_PNG):
            if (self.output / name).is_dir() and not (self.output / name).is_symlink():
                raise StorageError(f"{self.output / name} is a folder, not a file")
        for name in (RECORDS_CSV, SERIES_CSV):  # appended to: a link there is refused, never followed
            if (self.output / name).is_symlink():
                raise StorageError(f"{self.output / name} is a link: the host never writes through a link; "
                                   f"move it away to start a new file there")
        for name, header in ((RECORDS_CSV, RECORD_HEADER), (SERIES_CSV, SERIES_HEADER)):
            _check_header(self.output / name, header)

    def table(self, name: str) -> Table:
        if name not in self.tables:
            if name not in self.catalogue:
                raise ValueError(f"{self.casino} has no table {name!r}; its tables are {', '.join(self.catalogue)}")
            self.tables[name] = Table(self.catalogue[name], Wheel(f"{self.seed}/table/{name}"), self.clock, self.ledger)
        return self.tables[name]

    def modules(self) -> dict[str, object]:
        """Objects standing for the host modules (and a virtual `time`), to bind as module attributes."""
        return {
            "Spinward": types.SimpleNamespace(**{name: getattr(self, name) for name in SPINWARD_OPERATIONS}),
            "Percentages": types.SimpleNamespace(spin_wheel=self.spin_wheel),
            "Live_Graph": types.SimpleNamespace(LiveGraph=self.LiveGraph),
            "time": self.clock,
        }

    def _at(self, casino, table) -> Table:
        if casino != self.casino:
            raise ValueError(f"unknown casino {casino!r}: this host plays at {self.casino!r}")
        return self.table(table)

    def _check(self, currency, version=None, *, with_version=True) -> None:
        if currency != self.currency:
            raise ValueError(f"unknown currency {currency!r}: the account is kept in {self.currency!r}")
        if with_version and version != self.version:
            raise ValueError(f"version {version!r} is not the host's {self.version!r}")

    def _notice(self, text: str) -> None:
        self.notices.append(text)
        if self.echo:
            print(f"[Spinward] {text}")

    # Module Spinward: the table ----------------------------------------------------------------
    def find_best_combination(self, casino, table, currency, base_unit, version):
        at = self._at(casino, table)
        self._check(currency, version)
        return {money.from_cents(chip): count for chip, count in at.split(money.nearest_cents(base_unit)).items()}

    def max_bets(self, casino, table):
        return [money.from_cents(cents) for cents in self._at(casino, table).rules.limits]

    def is_light(self, casino, table):
        at = self._at(casino, table)
        self.clock.sleep(self.poll_seconds)  # a look at the page
        at.catch_up()
        return self.clock.now < self.light_until

    def mute(self, casino, table):
        self._at(casino, table)
        self.mutes += 1
        self._notice(f"sound of {table} muted")

    def speak_message(self):
        text = "The table light is on; betting waits until it goes off."
        self.spoken.append(text)
        self._notice(f"(spoken) {text}")

    def can_I_bet(self, casino, table):
        """True while a betting window is open and the player has no chips on it yet; at a closed
        table the host waits until the ball has landed and the next window opens."""
        at = self._at(casino, table)
        at.wait_for_window()
        if at.has_bet:
            self.clock.sleep(self.poll_seconds)
            at.catch_up()
            return False
        return True

    def bet_time_closed(self, casino, table):
        """True once the betting time of the player's spin is over: with chips on the layout the host
        waits for "no more bets"; with none, it answers what the page shows now."""
        at = self._at(casino, table)
        at.catch_up()
        if at.window_open and not at.has_bet:
            self.clock.sleep(self.poll_seconds)
            at.catch_up()
            return not at.window_open
        at.wait_for_close()
        return True

    def click_at_base_unit(self, casino, table, currency, unit_value, balance, initial_balance, version):
        at = self._at(casino, table)
        self._check(currency, version)
        at.catch_up()
        casino_view = self.ledger.balance + sum(at.layout.values())  # before this stake's chips
        if self.divergence is None and money.strategy_minus_casino(balance, casino_view) != 0:
            self.divergence = Divergence(table, at.spin_number, balance, casino_view)
        at.select_chip(money.to_cents(unit_value))

    def click_on_red(self, casino, table):
        self._at(casino, table).place("red")

    def click_on_black(self, casino, table):
        self._at(casino, table).place("black")

    def result_check(self, casino, table, n):
        at = self._at(casino, table)
        at.catch_up()
        return at.latest(n)

    def la_partage_tables(self):
        return [name for name, rules in self.catalogue.items() if rules.la_partage]

    def get_base_units(self, casino, table, currency):
        at = self._at(casino, table)
        self._check(currency, with_version=False)
        return [money.from_cents(cents) for cents in at.base_units()]

    # Module Spinward: records and mail ---------------------------------------------------------
    @staticmethod
    def format_time(seconds):
        if isinstance(seconds, bool) or not isinstance(seconds, int) or seconds < 0:
            raise ValueError(f"a duration in whole seconds, not {seconds!r}")
        return clock_time(seconds)

    def save_balance(self, series):
        """The first list of a run is its spin counts, the second its balances: one CSV row per spin,
        numbered by run."""
        self.series.append(list(series))
        if self._pending_series is None:
            self._pending_series = list(series)
            return
        spins, self._pending_series = self._pending_series, None
        balances = list(series)
        if len(spins) != len(balances):
            raise ValueError(f"{len(spins)} spin counts for {len(balances)} balances")
        path = self.output / SERIES_CSV
        with self._storing():  # hosts sharing the folder never give two runs one number
            run = _last_run(path) + 1
            _append_rows(path, SERIES_HEADER, [[run, spin, balance] for spin, balance in zip(spins, balances)])
        self._wrote(path)

    def save_data(self, record):
        record = list(record)
        if len(record) != len(RECORD_HEADER):
            raise ValueError(f"a run record has {len(RECORD_HEADER)} values, not {len(record)}")
        self.records.append(record)
        with self._storing():  # one header, whoever stores first
            _append_rows(self.output / RECORDS_CSV, RECORD_HEADER, [record])
        self._wrote(self.output / RECORDS_CSV)

    def _wrote(self, path: Path) -> None:
        if path not in self.written:
            self.written.append(path)

    @contextlib.contextmanager
    def _storing(self):
        """The output folder, made if needed and locked for the block: every row of the CSV files,
        and the header of a new one, is written under this lock."""
        with naming(self.output):
            self.output.mkdir(parents=True, exist_ok=True)
        with naming(self.output), _locked(self.output):
            yield

    def send_email(self, casino, table, to_addr, result, currency, base_unit, initial_balance, balance, goal,
                   total_time, strategy, *, from_addr):
        values = (casino, table, to_addr, result, currency, base_unit, initial_balance, balance, goal, total_time,
                  strategy)
        for role, address in (("recipient", to_addr), ("sender", from_addr)):
            try:
                single_mailbox(address)
            except ValueError as error:
                raise ValueError(f"the report's {role}: {error}") from None
        message = EmailMessage()
        message["From"] = from_addr
        message["To"] = to_addr
        message["Subject"] = f"{strategy} at {table}: {result}"
        message["Date"] = email.utils.formatdate(localtime=True)
        message["Message-ID"] = email.utils.make_msgid(domain="spinward.invalid")
        lines = [f"{strategy} has finished a live run.", ""]
        lines += [f"{label}: {value}" for label, value in zip(REPORT_FIELDS, values)]
        message.set_content("\n".join(lines) + "\n")
        outbox = self.output / OUTBOX
        with naming(outbox):
            outbox.mkdir(parents=True, exist_ok=True)
        path = _deliver(outbox, f"{_slug(strategy)}-{_slug(result)}.eml", message.as_bytes(policy=email.policy.SMTP))
        self.mails.append(path)

    # Module Live_Graph -------------------------------------------------------------------------
    def LiveGraph(self, title, strategy, icon, initial_balance):
        graph = LiveGraph(title, strategy, icon, initial_balance, png_path=self.output / GRAPH_PNG,
                          show_window=self.show_window, currency=self.currency, levels=self.graph_levels)
        self.graphs.append(graph)
        return graph


def _slug(value) -> str:
    return re.sub(r"[^A-Za-z0-9]+", "-", str(value)).strip("-") or "run"


def _check_header(path: Path, header) -> None:
    with naming(path):
        if not path.is_file() or path.stat().st_size == 0:  # a device or a pipe is only written
            return
        with path.open(newline="", encoding="utf-8") as file:
            found = next(csv.reader(file), None)
    if found != list(header):
        raise StorageError(f"{path} holds other columns ({','.join(found or [])}) than {','.join(header)}: "
                           f"move it away to start a new one")


def _last_run(path: Path) -> int:
    """The number of the last run in a series file, 0 for none."""
    last = 0
    with naming(path):
        if not path.is_file():
            return 0
        with path.open(newline="", encoding="utf-8") as file:
            for row in csv.reader(file):
                if row and row[0].isdigit():
                    last = int(row[0])
    return last


def _append_rows(path: Path, header, rows) -> None:
    """Appends the rows to a CSV file, after the header when the file is new or empty. The caller
    holds the folder's lock, so that of several hosts storing at once one writes the header. A link
    standing at the path is never followed (the open fails)."""
    with naming(path):
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | O_NOFOLLOW, 0o644)
        with open(fd, "a", newline="", encoding="utf-8") as file:
            writer = csv.writer(file)
            if os.fstat(fd).st_size == 0:
                writer.writerow(header)
            writer.writerows(rows)


@contextlib.contextmanager
def _locked(folder: Path):
    """Holds an exclusive lock on a folder where the platform has flock (writers that also take it
    never pick the same number); elsewhere the exclusive create alone keeps every file."""
    try:
        import fcntl
    except ImportError:
        yield
        return
    fd = os.open(folder, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # releases the lock


def _deliver(outbox: Path, name: str, data: bytes) -> Path:
    """Writes a mail as `NNN-name` under the next free number, one above the highest in the outbox:
    the number is taken by creating the file exclusively (O_EXCL), and on the next number when
    another writer has taken it, so that no saved mail is ever replaced."""
    with naming(outbox), _locked(outbox):
        numbers = (int(m[1]) for entry in os.scandir(outbox) if (m := MAIL_NAME.fullmatch(entry.name)))
        number = max(numbers, default=0) + 1
        while True:
            path = outbox / f"{number:03d}-{name}"
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o644)
                break
            except FileExistsError:
                number += 1
    try:
        with naming(path), open(fd, "wb") as file:
            file.write(data)
    except BaseException:
        with contextlib.suppress(OSError):
            path.unlink()  # no half-written mail
        raise
    return path


# The host that the host modules serve ------------------------------------------------------------
_current: SimHost | None = None


def install(host: SimHost | None) -> None:
    global _current
    _current = host


def current() -> SimHost:
    if _current is None:
        raise RuntimeError("no simulated host is installed (spinward_sim.install)")
    return _current
