"""The demo end to end, in a child interpreter, on a temporary folder: its summary and its files."""

import csv
import email
from decimal import Decimal
import email.policy
import os
import re
import subprocess
import sys

import pytest

from spinward_sim.demo import ANCHOR, OPTION_LINE
from spinward_sim.host import REPORT_FIELDS

OUTCOMES = {"Won", "Lost", "Tied", "Table Limit"}
SMALL = ["--balance", "20", "--goal", "5", "--max-loss", "10", "--base-unit", "1"]
FROM_ADDR = "desk@chromatrail.example"
NOT_ONE_ADDRESS = "not one plain e-mail address (name@domain.tld): "
ENCODED_TWO = "=?utf-8?q?player=40example.com=2C_thief?=@example.net"


def run_demo(tmp_path, *args, extra_path=None, output=None, env=None, prelude=None, timeout=300):
    """Runs the demo in a child interpreter; `prelude` is code run there before the demo starts."""
    child_env = {k: v for k, v in os.environ.items()
                 if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND", "PYTHONPATH")}
    child_env["CHROMATRAIL_FROM_ADDR"] = FROM_ADDR
    child_env.update(env or {})
    if extra_path:
        child_env["PYTHONPATH"] = str(extra_path)
    output = tmp_path / "out" if output is None else output
    if prelude is None:
        command = [sys.executable, "-m", "spinward_sim.demo"]
    else:
        command = [sys.executable, "-c", f"{prelude}\nimport sys\nfrom spinward_sim.demo import main\n"
                                         "sys.exit(main(sys.argv[1:]))"]
    done = subprocess.run([*command, "--output", str(output), *args], cwd=tmp_path, env=child_env,
                          capture_output=True, text=True, timeout=timeout)
    return done, output


def summary(stdout, label):
    (line,) = [line for line in stdout.splitlines() if line.startswith(label)]
    return line[len(label):].strip()


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as file:
        return list(csv.reader(file))


@pytest.fixture(scope="module")
def default_run(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("demo")
    done, output = run_demo(tmp_path, "--seed", "11", "--table", "French Roulette", *SMALL)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout, output


def test_the_page_has_the_option_below_orvanta(default_run):
    stdout, output = default_run
    lines = (output / "index.html").read_text(encoding="utf-8").splitlines()
    (at,) = [i for i, line in enumerate(lines) if ANCHOR in line]
    assert lines[at].endswith(ANCHOR) and lines[at + 1] == OPTION_LINE
    assert sum(OPTION_LINE in line for line in lines) == 1
    assert f"at line {at + 2}, below Orvanta" in stdout


def test_the_record_holds_the_nine_values_of_the_run(default_run):
    stdout, output = default_run
    header, row = read_csv(output / "run_records.csv")
    assert len(header) == len(row) == 9
    assert row == summary(stdout, "Stored record:").split(" | ")
    date, casino, strategy, base_unit, initial_balance, goal, balance, outcome, total_time = row
    assert re.fullmatch(r"\d\d/\d\d/\d{4}", date) and casino == "Spinward Demo Casino" and strategy == "Chromatrail"
    assert (initial_balance, goal) == ("20", "5") and outcome in OUTCOMES
    assert re.fullmatch(r"\d+:\d\d:\d\d", total_time)
    assert f"with base unit {base_unit} EUR at French Roulette" in stdout
    final = summary(stdout, "Final balance:")
    assert Decimal(final.split()[0]) == Decimal(balance) and final.split()[1] == "EUR;"
    series_header, *series = read_csv(output / "balance_series.csv")
    assert series_header == ["run", "spin", "balance"]
    runs, spins, balances = zip(*series)  # long form: one row per spin
    assert set(runs) == {"1"} and spins == tuple(str(i) for i in range(len(series)))
    assert balances[0] == "20" and balances[-1] == balance
    assert re.search(rf"after {len(series) - 1} spins played", stdout)


def test_the_mail_is_a_standard_message_with_the_eleven_report_values(default_run):
    stdout, output = default_run
    (path,) = (output / "outbox").glob("*.eml")
    assert str(path) in stdout
    message = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
    assert message["To"] == "player@example.com" and message["From"] == FROM_ADDR
    report = dict(line.split(": ", 1) for line in message.get_content().splitlines()[2:])
    assert list(report) == list(REPORT_FIELDS)
    record = read_csv(output / "run_records.csv")[1]
    assert report == {
        "Casino": record[1], "Table": "French Roulette", "Recipient": "player@example.com", "Result": record[7],
        "Currency": "EUR", "Base unit": record[3], "Initial balance": record[4], "Final balance": record[6],
        "Goal": record[5], "Total time": record[8], "Strategy": "Chromatrail",
    }


def test_the_graph_is_a_png_of_the_balance_series(default_run):
    import matplotlib.image
    import numpy

    stdout, output = default_run
    png = output / "live_stats.png"
    assert summary(stdout, "Graph:") == str(png)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    image = matplotlib.image.imread(png)
    assert image.shape[:2] == (500, 900)
    line_colour = numpy.array([0x1F, 0x77, 0xB4]) / 255  # the balance line
    assert (numpy.abs(image[:, :, :3] - line_colour).max(axis=2) < 0.02).sum() > 200


@pytest.mark.parametrize("table, seed", [
    ("European Roulette", 1),
    ("European Roulette", 2),
    ("French Roulette", 3),
    ("French Roulette", 4),
    ("Instant Roulette", 5),
    ("Instant Roulette", 6),
])
def test_the_casino_ledger_equals_the_strategy_balance(tmp_path, table, seed):
    done, output = run_demo(tmp_path, "--seed", str(seed), "--table", table, "--light", "0",
                            "--balance", "60", "--goal", "30", "--max-loss", "40", "--play-base-unit", "1")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Ledger check: the casino's ledger equals the strategy's final balance" in done.stdout
    assert "first differed" not in done.stdout
    played = re.search(r"after (\d+) spins played \(the casino counts (\d+) spins with chips\)", done.stdout)
    assert played[1] == played[2] and int(played[1]) >= 10  # one stake per spin, each settled once
    assert "[Spinward]" not in done.stdout  # no light, no notice
    refunds = re.search(r"(\d+) la partage refunds", done.stdout)
    assert (table == "French Roulette") == (refunds is not None) and (refunds is None or int(refunds[1]) > 0)


def test_a_base_unit_the_chips_cannot_make_shows_the_difference(tmp_path):
    done, _ = run_demo(tmp_path, "--seed", "3", "--light", "0", *SMALL, "--play-base-unit", "2.67")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Ledger check: DIFFERENT" in done.stdout
    told, casino = re.search(r"the books first differed at spin 2: the strategy held ([\d.]+), the casino ([\d.]+)",
                             done.stdout).groups()
    assert abs(float(told) - float(casino)) == pytest.approx(0.67)  # a stake of 2.67 booked, 2.00 in chips


def test_the_light_wait_gives_its_notice_without_waiting(tmp_path):
    done, output = run_demo(tmp_path, "--seed", "8", *SMALL, "--light", "30")
    assert done.returncode == 0, done.stdout + done.stderr
    notices = [line for line in done.stdout.splitlines() if line.startswith("[Spinward]")]
    assert len(notices) == 3 and "muted" in notices[0]  # one mute, two spoken notices


def test_exact_odds_are_printed_beside_the_estimates_when_available(tmp_path):
    odds = tmp_path / "odds"
    odds.mkdir()
    (odds / "chromatrail_odds.py").write_text(
        "def goal_probability(base_unit, initial_balance, goal, max_loss, *, la_partage=False):\n"
        "    return 0.4796\n"
        "def optimal_base_unit(candidates, initial_balance, goal, max_loss, *, la_partage=False):\n"
        "    return candidates[-1], 0.5123\n"
        "def wilson_interval(successes, n, z=1.96):\n"
        "    assert n == 1000\n"
        "    return (successes - 31) / n, (successes + 31) / n\n", encoding="utf-8")
    done, _ = run_demo(tmp_path, "--seed", "3", "--light", "0", *SMALL, extra_path=odds)
    assert done.returncode == 0, done.stdout + done.stderr
    estimate = summary(done.stdout, "Goal probability with base unit 1 EUR:")
    value = Decimal(re.match(r"estimate ([\d.]+)%", estimate)[1])
    assert estimate == f"estimate {value}% ({value - Decimal('3.1'):.1f} to {value + Decimal('3.1'):.1f}), exact 47.96%"
    assert re.search(r"candidates 1, 2, 3, 4, 5, 6, 7, 10 \(EUR\): \d+ \([\d.]+%\); exact best 10 \(51\.23%\)$",
                     done.stdout, re.M)
    assert "la partage" not in done.stdout  # an even-money table: one exact figure each


@pytest.mark.parametrize("shared, worth", [(0.5401, ", +6.05 points for la partage"),
                                           (0.4796, ", the same as at even money")])
def test_a_la_partage_table_shows_its_exact_figures_beside_the_even_money_ones(tmp_path, shared, worth):
    odds = tmp_path / "odds"
    odds.mkdir()
    (odds / "chromatrail_odds.py").write_text(
        "def goal_probability(base_unit, initial_balance, goal, max_loss, *, la_partage=False):\n"
        f"    return {shared} if la_partage else 0.4796\n"
        "def optimal_base_unit(candidates, initial_balance, goal, max_loss, *, la_partage=False):\n"
        "    return (candidates[0], 0.6) if la_partage else (candidates[-1], 0.5123)\n"
        "def wilson_interval(successes, n, z=1.96):\n"
        "    return (successes - 31) / n, (successes + 31) / n\n", encoding="utf-8")
    done, _ = run_demo(tmp_path, "--seed", "3", "--light", "0", "--table", "French Roulette", *SMALL,
                       extra_path=odds)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("Goal probability with base unit 1 EUR:"))
    assert lines[at].endswith("), exact 47.96%, at even money as the plug-in's estimate plays")
    assert lines[at + 1] == f"  at French Roulette, with la partage: exact {100 * shared:.2f}%{worth}"
    at = next(i for i, line in enumerate(lines) if line.startswith("Optimal base unit"))
    assert lines[at].endswith("; exact best 20 (51.23%), at even money as the plug-in's estimate plays")
    assert lines[at + 1] == "  at French Roulette, with la partage: exact best 1 (60.00%), +8.77 points for la partage"


def test_the_la_partage_figures_are_the_exact_odds_of_the_table(default_run):
    import chromatrail_odds as odds

    stdout, _ = default_run
    lines = stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("Goal probability with base unit 1 EUR:"))
    even, shared = (odds.goal_probability(1, 20, 5, 10, la_partage=rule) for rule in (False, True))
    assert f"exact {100 * even:.2f}%, at even money" in lines[at] and shared > even
    assert lines[at + 1] == (f"  at French Roulette, with la partage: exact {100 * shared:.2f}%, "
                             f"{round(100 * shared, 2) - round(100 * even, 2):+.2f} points for la partage")


def test_help_describes_every_option(tmp_path):
    done = subprocess.run([sys.executable, "-m", "spinward_sim.demo", "--help"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    for option in ("--seed", "--table", "--balance", "--goal", "--max-loss", "--base-unit", "--play-base-unit",
                   "--to", "--light", "--output", "--no-window", "Instant Roulette: chips",
                   "French Roulette: chips 1, 2, 5, 10, colour maximum 20, la partage"):
        assert option in text
    assert ("Exit status: 0 when the casino's ledger equals the strategy's final balance, 1 when they differ, 2 for "
            "a bad option, 3 when a file or folder of the output cannot be made or written") in text
    assert "pip install 'chromatrail[demo]'" in text


@pytest.mark.parametrize("args, env, error", [
    (["--table", "Mini Roulette"], {}, ("argument --table: no table 'Mini Roulette' at the casino; its tables are "
                                          "'European Roulette', 'French Roulette', 'Instant Roulette'")),
    (["--light", "-1"], {}, "argument --light: seconds from 0 to 3600, not '-1'"),
    (["--light", "nan"], {}, "argument --light: seconds from 0 to 3600, not 'nan'"),
    (["--light", "3601"], {}, "argument --light: seconds from 0 to 3600, not '3601'"),
    (["--light", "ten"], {}, "argument --light: not a number of seconds: 'ten'"),
    (["--to", ""], {}, f"argument --to: {NOT_ONE_ADDRESS}''"),
    (["--to", "player"], {}, f"argument --to: {NOT_ONE_ADDRESS}'player'"),
    (["--to", "player@example"], {}, f"argument --to: {NOT_ONE_ADDRESS}'player@example'"),
    (["--to", "Player <p@example.com>"], {}, f"argument --to: {NOT_ONE_ADDRESS}'Player <p@example.com>'"),
    (["--to", "p@example.com\nBcc: q@example.com"], {},
     f"argument --to: {NOT_ONE_ADDRESS}'p@example.com\\nBcc: q@example.com'"),
    (["--to", ENCODED_TWO], {}, f"argument --to: {NOT_ONE_ADDRESS}{ENCODED_TWO!r}"),
    ([], {"CHROMATRAIL_FROM_ADDR": "desk at example.org"}, f"CHROMATRAIL_FROM_ADDR: {NOT_ONE_ADDRESS}'desk at example.org'"),
    ([], {"CHROMATRAIL_FROM_ADDR": ENCODED_TWO}, f"CHROMATRAIL_FROM_ADDR: {NOT_ONE_ADDRESS}{ENCODED_TWO!r}"),
    ([], {"CHROMATRAIL_FROM_ADDR": "desk@example.org, copy@example.net"},
     f"CHROMATRAIL_FROM_ADDR: {NOT_ONE_ADDRESS}'desk@example.org, copy@example.net'"),
])
def test_wrong_options_are_refused(tmp_path, args, env, error):
    done, output = run_demo(tmp_path, *args, env=env)
    assert done.returncode == 2 and not output.exists()
    assert done.stderr == f"chromatrail-demo: error: {error}\n"  # one line, no usage block


@pytest.mark.parametrize("text", ["player@example.com", "first.last+demo@mail.example.org", "o'neil@x-y.example",
                                  "x=?y@example.com"])
def test_one_plain_address_is_taken(text):
    from spinward_sim.demo import address

    assert address(text) == text


# Each names more or other recipients than it reads as, or is no plain address at all.
REFUSED_ADDRESSES = [
    ENCODED_TWO,  # "player@example.com, thief"@example.net to the parser; two recipients once decoded
    "=?utf-8?q?player?=@example.com",  # an encoded word: the mail names another address than the one given
    "a@example.com, b@example.com",  # two mailboxes
    "friends: a@example.com;",  # a group
    "<a@example.com>",  # an angle address
    "Player <p@example.com>",  # a display name
    "p@example.com (the player)",  # a comment
    "p(c)@example.com",
    '"a@example.com"@example.net',  # a quoted name
    '"two words"@example.com',
    "a..b@example.com",  # defects
    ".a@example.com",
    "p@example..com",
    "p@example.com.",
    "p@",  # the parser's own IndexError
    "@example.com",
    "p@@example.com",
    "p@[192.0.2.1]",  # no host name
    "p@-x.example",
    "p@x_y.example",
    "pläyer@example.com",  # not ASCII
    "p@exämple.com",
    " p@example.com",
    "p@example.com\t",
    "p@example.com\r\nBcc: q@example.com",
    "",
]


@pytest.mark.parametrize("text", REFUSED_ADDRESSES)
def test_anything_but_one_plain_mailbox_is_refused(text):
    from spinward_sim.host import single_mailbox

    with pytest.raises(ValueError, match=r"^not one plain e-mail address \(name@domain\.tld\): "):
        single_mailbox(text)


@pytest.mark.parametrize("role", ["to_addr", "from_addr"])
def test_the_host_sends_no_mail_to_or_from_more_than_one_mailbox(tmp_path, role):
    from spinward_sim.host import SimHost

    host = SimHost(tmp_path)
    addresses = {"to_addr": "player@example.com", "from_addr": FROM_ADDR, role: ENCODED_TWO}
    with pytest.raises(ValueError, match="^the report's (recipient|sender): not one plain e-mail address"):
        host.send_email(host.casino, "European Roulette", addresses["to_addr"], "Won", "EUR", 1, 20, 25, 5,
                        "0:00:35", "Chromatrail", from_addr=addresses["from_addr"])
    assert host.mails == [] and not (tmp_path / "outbox").exists()


# Errors of the output files: one line, exit status 3 ---------------------------------------------
def output_is_a_file(tmp_path):
    output = tmp_path / "out"
    output.write_text("not a folder\n", encoding="utf-8")
    return output, f"--output {output} is a file, not a folder"


def output_below_a_file(tmp_path):
    (tmp_path / "file").write_text("", encoding="utf-8")
    output = tmp_path / "file" / "out"
    return output, f"cannot create the output folder {output}: Not a directory"


def outbox_is_a_file(tmp_path):
    output = tmp_path / "out"
    output.mkdir()
    (output / "outbox").write_text("", encoding="utf-8")
    return output, f"the outbox {output / 'outbox'} is a file, not a folder"


def page_is_a_folder(tmp_path):
    output = tmp_path / "out"
    (output / "index.html").mkdir(parents=True)
    return output, f"{output / 'index.html'} is a folder, not a file"


def records_file_is_a_folder(tmp_path):
    output = tmp_path / "out"
    (output / "run_records.csv").mkdir(parents=True)
    return output, f"{output / 'run_records.csv'} is a folder, not a file"


def records_file_is_a_link(tmp_path):
    output = tmp_path / "out"
    output.mkdir()
    (tmp_path / "elsewhere.csv").write_text("someone else's rows\n", encoding="utf-8")
    (output / "run_records.csv").symlink_to(tmp_path / "elsewhere.csv")
    return output, (f"{output / 'run_records.csv'} is a link: the host never writes through a link; move it away "
                    "to start a new file there")


def series_file_of_other_columns(tmp_path):
    output = tmp_path / "out"
    output.mkdir()
    (output / "balance_series.csv").write_text("run,points,spins,balances\n1,2,0 1,20 21\n", encoding="utf-8")
    return output, (f"{output / 'balance_series.csv'} holds other columns (run,points,spins,balances) than "
                    "run,spin,balance: move it away to start a new one")


@pytest.mark.parametrize("occupy", [output_is_a_file, output_below_a_file, outbox_is_a_file, page_is_a_folder,
                                    records_file_is_a_folder, records_file_is_a_link, series_file_of_other_columns])
def test_an_output_that_cannot_be_written_is_refused_before_the_run(tmp_path, occupy):
    output, error = occupy(tmp_path)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    done, _ = run_demo(tmp_path, *SMALL, output=output)
    assert done.returncode == 3, done.stdout + done.stderr
    assert done.stderr == f"chromatrail-demo: error: {error}\n"
    assert done.stdout == ""  # refused before any work
    assert {p: p.read_bytes() for p in before} == before  # nothing already there is touched


def full_disk_for(name):
    """A prelude for run_demo: the files of the output whose name holds `name` open for writing but
    take no byte, as on a full disk (they are opened as /dev/full)."""
    return ("import os\n"
            "_open = os.open\n"
            "def _full(path, flags, *args, **kwargs):\n"
            f"    if {name!r} in os.path.basename(os.fspath(path)) and flags & (os.O_WRONLY | os.O_RDWR):\n"
            "        return _open('/dev/full', os.O_WRONLY)\n"
            "    return _open(path, flags, *args, **kwargs)\n"
            "os.open = _full\n")


# The file that the full disk refuses, the path the error names, and what the host had written by then
# (in the order it writes: the series, the record, the mail, the graph).
STORES = [
    ("balance_series.csv", "balance_series.csv", []),
    ("run_records.csv", "run_records.csv", ["series"]),
    ("-Chromatrail-", "outbox", ["series", "record"]),
    ("live_stats.png", "live_stats.png", ["series", "record", "mail"]),
]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full, a device that is always full")
@pytest.mark.parametrize("name, failed, written", STORES, ids=[failed for _, failed, _ in STORES])
def test_a_store_failing_during_the_run_names_the_file_and_lists_what_was_written(tmp_path, name, failed, written):
    output = tmp_path / "out"
    done, _ = run_demo(tmp_path, "--seed", "3", "--light", "0", *SMALL, output=output, prelude=full_disk_for(name))
    assert done.returncode == 3, done.stdout + done.stderr
    (line,) = done.stderr.splitlines()
    assert re.fullmatch(rf"chromatrail-demo: error: the live run could not store its results: "
                        rf"{re.escape(str(output / failed))}\S*: No space left on device \(what was written is listed "
                        rf"above\)", line)
    played = re.search(r"^Outcome: (.+) after (\d+) spins played \(the casino counts (\d+) spins with chips\)",
                       done.stdout, re.M)
    assert played[2] == played[3] and int(played[2]) > 0
    # The record is stored after the series: when the series fails the outcome was never handed over.
    assert played[1] == "not stored" if name == "balance_series.csv" else played[1] in OUTCOMES
    assert re.search(r"^Final balance: [\d.]+ EUR; the casino's ledger: [\d.]+ EUR \(", done.stdout, re.M)
    assert "Ledger check: the casino's ledger equals the strategy's final balance" in done.stdout
    records, series = output / "run_records.csv", output / "balance_series.csv"
    assert ("Stored record: " in done.stdout) == ("record" in written)
    csv_line = summary(done.stdout, "CSV:")
    assert csv_line == {(): "none (run_records.csv, balance_series.csv not written)",
                        ("series",): f"{series} (run_records.csv not written)"}.get(
        tuple(w for w in written if w in ("series", "record")), f"{records}, {series}")
    mails = list((output / "outbox").iterdir())
    assert len(mails) == ("mail" in written)
    assert summary(done.stdout, "E-mail:") == f"{mails[0] if mails else 'not written'} (outbox {output / 'outbox'})"
    assert summary(done.stdout, "Graph:") == "not written" and not (output / "live_stats.png").exists()
    assert summary(done.stdout, "Page:") == str(output / "index.html")
    if "series" in written:  # what was stored before the failure stays
        assert read_csv(series)[-1][1] == played[2]
    assert [p.name for p in output.iterdir() if p.name.startswith(".")] == []  # no temporary file left


def test_without_matplotlib_the_run_goes_without_its_graph(tmp_path):
    done, output = run_demo(tmp_path, "--seed", "3", "--light", "0", *SMALL,
                            prelude="import sys\nsys.modules['matplotlib'] = None  # as if not installed")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ("chromatrail-demo: notice: matplotlib is not installed: the live run goes without its "
                           "graph (pip install 'chromatrail[demo]' draws it)\n")
    assert summary(done.stdout, "Graph:") == "none (matplotlib is not installed)"
    assert not (output / "live_stats.png").exists()
    assert "Ledger check: the casino's ledger equals the strategy's final balance" in done.stdout
    assert len(list((output / "outbox").glob("*.eml"))) == 1


def test_the_page_copy_replaces_a_link_and_leaves_its_target(tmp_path):
    output = tmp_path / "out"
    output.mkdir()
    target = tmp_path / "elsewhere.html"
    target.write_text("someone else's page\n", encoding="utf-8")
    (output / "index.html").symlink_to(target)
    done, _ = run_demo(tmp_path, "--seed", "3", "--light", "0", *SMALL, output=output)
    assert done.returncode == 0, done.stdout + done.stderr
    assert target.read_text(encoding="utf-8") == "someone else's page\n"
    page = output / "index.html"
    assert not page.is_symlink() and page.read_text(encoding="utf-8").count(OPTION_LINE) == 1
    assert sorted(p.name for p in output.iterdir()) == [  # no temporary file left behind
        "balance_series.csv", "index.html", "live_stats.png", "outbox", "run_records.csv"]


# Speaking to a player -----------------------------------------------------------------------------
@pytest.mark.parametrize("args, reason", [
    (["--play-base-unit", "15"], "no spin was played: the stake of 15 EUR is above the colour maximum of European "
                                 "Roulette, 10 EUR"),
    (["--play-base-unit", "30"], "no spin was played: the stake of 30 EUR is above the colour maximum of European "
                                 "Roulette, 10 EUR"),  # above the goal too
    (["--max-loss", "3", "--play-base-unit", "5"], "no spin was played: one lost stake of 5 EUR would take the "
                                                   "balance below the loss limit of 3 EUR"),
])
def test_a_run_without_spins_says_why(tmp_path, args, reason):
    done, _ = run_demo(tmp_path, "--light", "0", *args)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("Outcome: "))
    assert lines[at].startswith("Outcome: Tied after 0 spins played")
    assert lines[at + 1] == f"  {reason}"


@pytest.mark.parametrize("table, base_unit, warned", [
    ("French Roulette", "2.5", "warning: the chips of French Roulette (1, 2, 5, 10 EUR) cannot make a stake of 2.5 "
                               "EUR: the casino will take 2 EUR a spin, so its ledger will differ from the "
                               "strategy's balance; play a base unit the chips make (--play-base-unit)"),
    ("European Roulette", "2.67", "warning: the chips of European Roulette (1, 2, 5 EUR) cannot make a stake of "
                                  "2.67 EUR: the casino will take 2 EUR a spin"),
    ("French Roulette", "3", None),
    ("European Roulette", "2.004", None),  # its stake, 2, the chips make
])
def test_a_stake_the_chips_cannot_make_is_warned_of_before_play(tmp_path, table, base_unit, warned):
    done, _ = run_demo(tmp_path, "--seed", "3", "--light", "0", "--table", table, *SMALL, "--play-base-unit",
                       base_unit)
    if warned is None:
        assert done.returncode == 0 and done.stderr == "", done.stdout + done.stderr
        return
    assert done.returncode == 1, done.stdout + done.stderr  # as warned: the ledger differs
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"chromatrail-demo: {warned}")


def test_numbers_are_echoed_in_the_one_form_of_both_commands(tmp_path):
    done, _ = run_demo(tmp_path, "--light", "0", "--balance", "1000.0", "--goal", "10.0", "--max-loss", "50.00",
                       "--base-unit", "2.50", "--play-base-unit", "1.0")
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].endswith(": starting balance 1000 EUR, goal +10 EUR, loss limit 50 EUR")
    assert summary(done.stdout, "Goal probability with base unit 2.5 EUR:").startswith("estimate ")
    assert "Live run with base unit 1 EUR at European Roulette (chips 1, 2, 5, colour maximum 10, even" in done.stdout
    shown = [line for line in lines if not line.startswith("Stored record:")]  # the record holds what was passed
    # No amount with a trailing zero (percentages keep the digits of their precision).
    assert not any(re.search(r"\b\d+\.\d*0\b(?!%)", line) for line in shown), shown


def test_the_search_reliability_and_the_session_in_time_are_told_before_play(default_run):
    # Beside the search: how often the plug-in's sampled search picks the exact best; before the live
    # run: the base unit's sessions at the table's pace after the expected session's time.
    import chromatrail_odds as odds
    from spinward_sim.table import CATALOGUE

    stdout, _ = default_run
    lines = stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("Optimal base unit"))
    candidates = [int(c) for c in re.search(r"candidates ([\d, ]+) \(EUR\)", lines[at])[1].split(", ")]
    r = odds.search_reliability(candidates, 20, 5, 10)
    assert lines[at + 2] == (
        f"  reliability of the search: with 1000 sampled runs of even money per candidate it picks the exact best 5 "
        f"with {100 * r['best_picked']:.1f}%, another with {100 * r['best_missed']:.1f}%; expected shortfall "
        f"{r['expected_shortfall_points']:.2f} points")
    at = next(i for i, line in enumerate(lines) if line.startswith("Live run with base unit"))
    base_unit = int(re.match(r"Live run with base unit (\d+) EUR", lines[at])[1])
    rules = CATALOGUE["French Roulette"]
    per_spin = rules.window_seconds + rules.spin_seconds
    spins = int(odds.expected_spins(base_unit, 20, 5, 10, la_partage=True))
    h = odds.session_horizon(base_unit, 20, 5, 10, spins=spins, seconds_per_spin=per_spin, la_partage=True)
    assert h["median_spins"] is not None
    median = h["median_seconds"]
    assert lines[at + 1] == (
        f"  at {per_spin:g} s a spin, after the expected session of 0:{spins * per_spin // 60:02.0f}:"
        f"{spins * per_spin % 60:02.0f} ({spins} spins): won {100 * h['goal_reached']:.1f}%, lost "
        f"{100 * h['loss_limit_reached']:.1f}%, still playing {100 * h['still_playing']:.1f}%; median session "
        f"0:{median // 60:02.0f}:{median % 60:02.0f} ({h['median_spins']} spins)")
