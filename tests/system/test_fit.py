"""fit at the scale of real series: the road the hosts run by themselves (road.py defines it), its
exact check, windows, the CSV, series with a header, and the plot of a long series."""
import errno
import fcntl
import math
import os
import random
import shutil
import signal
import struct
import subprocess
import termios
import time
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from helpers import EDITIONS, ROOT, WIN32, WIN64
from kelmora_call import exact, road
from kelmora_call import fit as fit_tool
from kelmora_call import output, plot
from kelmora_call.plot import thin
from kelmora_hosts import emulator_road
import kelmora_tables as tables
from test_cli import CALL, EXIT, IND, SERIES, no_host, run, svg_points  # noqa: F401 (fixtures)


# Edge rows: exact and inexact prices, -0.0, the smallest subnormal, huge values, x at both ends
# of int32 and beyond the 32-bit square; then a signalling NaN, a NaN and an infinity, which a
# window of 3 leaves behind again.
EDGES = [(1, 101.25), (2, 101.8), (3, -0.0), (-2147483648, 5e-324), (2147483647, 1e300), (65536, 3.5),
         (7, 0.1), (8, tables.from_bits(0x7FF4000000000001)), (9, math.nan), (10, math.inf), (11, 2.0), (12, 4.0),
         (13, 6.0), (14, -1e-300), (15, 8.0)]


def on_host(host, dlls, library):
    """The DLL as road.run takes it: the emulator's road DLL beside it, or the real host's DLL."""
    if host != "emulator":
        return dlls[library]
    reason = emulator_road.missing()
    if reason:
        pytest.fail(reason)
    return emulator_road.EmulatedRoad(WIN32.dll(library))


@pytest.mark.parametrize("window", [0, 1, 3])
@pytest.mark.parametrize("library", tables.libraries())
def test_the_hosts_road_is_the_per_call_road(host, dlls, library, window):
    """The whole road in one request gives every row bit for bit what one call at a time gives."""
    xs, ys = map(np.array, zip(*EDGES))
    line = library == "kelmora_exit"
    got = road.run(on_host(host, dlls, library), xs, ys, window, line)
    exports = {n: tables.export_named(n) for n in road.names(line)}
    want = road.per_call(dlls[library], exports, xs, ys, window, line)
    assert got.view(np.uint64).tolist() == want.view(np.uint64).tolist()


def exact_lines(xs, ys, window):
    """Each row's exact slope, intercept and value at n in Fractions, or None, from the road's
    definition of a row's window."""
    out = []
    for i in range(1, len(ys) + 1):
        first, n = road.window_of(i, window)
        rows = list(zip(range(1, n + 1) if window else xs[:i], ys[first - 1:i]))
        if not all(math.isfinite(y) for y in ys[first - 1:i]):
            out.append(None)
            continue
        sx, sxx = sum(x for x, _ in rows), sum(x * x for x, _ in rows)
        sy, sxy = sum(Fraction(y) for _, y in rows), sum(x * Fraction(y) for x, y in rows)
        denom = n * sxx - sx * sx
        slope = (n * sxy - sx * sy) / denom if denom else None
        out.append(slope is not None and (slope, (sy - sx * slope) / n, n * slope + (sy - sx * slope) / n) or None)
    return out


def brute_worst(lines, found):
    """The largest relative difference, row by row, first (row, slope-intercept-value) to reach it."""
    worst = None
    for i, line in enumerate(lines, 1):
        for what, got, want in zip(exact.QUANTITIES, found[i - 1], line or ()):
            d = math.inf if not math.isfinite(got) else abs(Fraction(got) - want)
            d = d if d == math.inf else float(d / abs(want)) if want else float(d)
            if worst is None or d > worst[0]:
                worst = (d, what, i)
    return worst


@pytest.mark.parametrize("window", [0, 1, 2, 5])
@pytest.mark.parametrize("seed,segment,cpus", [(seed, exact.SEGMENT, 1) for seed in range(6)] + [(3, 7, 1), (5, 7, 8)])
def test_the_exact_check_is_the_rational_fit(seed, window, segment, cpus, monkeypatch):
    """Against plain Fractions: random series with repeated x, x beyond the 32-bit square, a NaN or
    an infinity in some; found lines a few units in the last place off the exact ones, or exact.
    In segments of 7 rows, the first pass starts its sums anew in each segment, in this process or
    in forked workers."""
    monkeypatch.setattr(exact, "SEGMENT", segment)
    monkeypatch.setattr(exact.os, "cpu_count", lambda: cpus)
    rng = random.Random(seed)
    rows = 40
    choices = [1, 2, 2, 3, 50, -7, 46341, 2**31 - 1]
    xs = [rng.choice(choices) for _ in range(rows)] if seed % 2 else list(range(1, rows + 1))
    ys = [rng.choice([round(rng.uniform(-5, 500), 2), 0.0, 1e-310, 3.0]) for _ in range(rows)]
    if seed >= 4:
        ys[rng.randrange(rows)] = rng.choice([math.nan, math.inf])
    lines = exact_lines(xs, ys, window)
    found = np.array([[float(v) * rng.choice([1.0, 1 + 2**-52, 1 - 2**-50, 1 + 2**-40]) for v in line] if line
                      else [math.nan] * 3 for line in lines])
    want = brute_worst(lines, found)
    got = exact.largest_difference(np.array(xs), np.array(ys), found, window)
    assert (got and (got.difference, got.what, got.row)) == want


@pytest.mark.parametrize("xs,ys,row,what,direction", [
    ([1, 2, 3], [2, 4, 6], 3, "slope", math.inf),
    ([1, 2, 3], [1, 3, 5], 3, "intercept", -math.inf),
    ([1, 2, 3], [1, 3, 5], 2, "value at n", 0.0),
    ([1, 2, 3, 4], [0, 0, 0, 1], 4, "slope", math.inf),
    ([5, 6, 7], [1e-310, 3e-310, 5e-310], 3, "slope", math.inf),
], ids=["slope-2", "intercept--1", "value-3", "slope-0.3-not-a-double", "subnormal-slope"])
def test_the_exact_check_reports_one_unit_in_the_last_place(xs, ys, row, what, direction):
    """Every quantity the nearest double to the exact one, but one a unit in the last place away:
    the check must name that row and quantity, with a difference above zero. The largest difference
    comes from plain Fractions over every row."""
    lines = exact_lines(xs, ys, 0)
    found = np.array([[float(v) for v in line] if line else [math.nan] * 3 for line in lines])
    k = exact.QUANTITIES.index(what)
    found[row - 1, k] = math.nextafter(found[row - 1, k], direction)
    want = brute_worst(lines, found)
    assert want[1:] == (what, row) and want[0] > 0  # the fixture is what it says
    got = exact.largest_difference(np.array(xs), np.array(ys), found)
    assert (got.difference, got.what, got.row) == want


def test_a_slope_one_ulp_off_shows_in_the_note(run, tmp_path, monkeypatch):
    """(1,2), (2,4), (3,6): the DLL's slope at row 3 is 2 exactly; handed on one unit in the last
    place higher (2 + 2^-51), the note says 2^-52 = 2.22e-16 at that row."""
    series = tmp_path / "s.csv"
    series.write_text("x,y\n1,2\n2,4\n3,6\n")
    real = road.run

    def one_ulp_off(*args, **kwargs):
        values = real(*args, **kwargs)
        slope = road.COLUMNS.index("bb_ch")
        assert values[2, slope] == 2.0
        values[2, slope] = math.nextafter(2.0, math.inf)
        return values

    monkeypatch.setattr(road, "run", one_ulp_off)
    r = run(EXIT, "fit", series)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.endswith("\nlargest relative difference from the exact least-squares fit: 2.22e-16 (slope, row 3)\n")


def test_a_window_is_the_cumulative_fit_of_its_rows(run, tmp_path):
    """--window 5: rows 1-4 are the cumulative fit's rows; row k >= 5 is row 5 of the cumulative
    fit of rows k-4 to k alone (x = 1 to 5). The exact check follows the window."""
    ys = [ln for ln in Path(SERIES).read_text().splitlines()[2:]]
    windowed = run(EXIT, "fit", SERIES, "--window", "5", "--hex")
    assert windowed.returncode == 0, windowed.stderr
    rows = [ln.split()[2:] for ln in windowed.stdout.splitlines()[1:13]]
    cumulative = run(EXIT, "fit", SERIES, "--hex").stdout.splitlines()
    assert rows[:4] == [ln.split()[2:] for ln in cumulative[1:5]]
    for k in range(5, 13):
        part = tmp_path / f"rows{k}.csv"
        part.write_text("\n".join(ys[k - 5:k]) + "\n")
        alone = run(EXIT, "fit", part, "--hex").stdout.splitlines()
        assert rows[k - 1] == alone[5].split()[2:], k
    assert "largest relative difference from the exact least-squares fit: " in windowed.stdout


def test_csv_has_every_row_of_the_table(run, tmp_path):
    """The table's header and cells, comma-separated; --hex gives 16 hex digits a double, and the
    decimals read back as exactly those bits. Only the notes go to stdout."""
    table = run(EXIT, "fit", SERIES)
    decimal, hexed = tmp_path / "fit.csv", tmp_path / "fit-hex.csv"
    r = run(EXIT, "fit", SERIES, "--csv", decimal)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == table.stdout.split("\n\n")[1]
    lines = table.stdout.split("\n\n")[0].splitlines()
    assert decimal.read_text().splitlines() == [",".join(ln.split()) for ln in lines]
    unchecked = run(EXIT, "fit", SERIES, "--csv", hexed, "--hex", "--no-check")
    assert (unchecked.returncode, unchecked.stdout) == (0, "not compared with the exact least-squares fit (--no-check)\n")
    for text, digits in zip(decimal.read_text().splitlines()[1:], hexed.read_text().splitlines()[1:]):
        cells, bit_cells = text.split(","), digits.split(",")
        assert cells[:2] == bit_cells[:2]
        assert [f"{tables.bits(float(c)):016x}" for c in cells[2:]] == bit_cells[2:]


@pytest.mark.parametrize("content,options,ys,xs", [
    ("date,open,close\n2024-01-02,1.5,101.25\n2024-01-03,2,101.8\n", ["--y", "close"], [101.25, 101.8], [1, 2]),
    ("date,close\n2024-01-02,101.25\n2024-01-03,101.8\n", [], [101.25, 101.8], [1, 2]),
    ("time,day,price\n09:30,5,1\n09:31,7,2\n", ["--y", "price", "--x", "day"], [1.0, 2.0], [5, 7]),
    ("Y,X\n4,10\n5,20\n", [], [4.0, 5.0], [10, 20]),
    ("x,y\n1,2\n", [], [2.0], [1]),
    ("3\n-4\n", [], [3.0, -4.0], [1, 2]),
    ("\ufeffx,y\n10,1\n20,1.55\n30,2.1\n", [], [1.0, 1.55, 2.1], [10, 20, 30]),
    ("\ufeff5\n6\n", [], [5.0, 6.0], [1, 2]),
    ("close1,open1\n1,2\n2,4\n", [], [2.0, 4.0], [1, 2]),
    (",close\n0,1.5\n1,2.5\n", [], [1.5, 2.5], [1, 2]),
    (",,close\n0,a,1.5\n1,b,2.5\n", ["--y", "close"], [1.5, 2.5], [1, 2]),
    ("2023,2024\n1,5\n2,7\n", ["--y", "2024"], [5.0, 7.0], [1, 2]),
    ("2023,2024\n4,5\n6,7\n", ["--x", "2023"], [5.0, 7.0], [4, 6]),
    ("Date;Close\n2024-01-02;101,25\n2024-01-03;101,80\n", ["--sep", ";", "--decimal", ","], [101.25, 101.8], [1, 2]),
    ("day;close\n3;1.5\n5;-2e3\n", ["--sep=;", "--x", "day"], [1.5, -2000.0], [3, 5]),
    ("Date\tClose\n2024-01-02\t101.25\n", ["--sep", "\\t"], [101.25], [1]),
    ('"Date","Close"\n"2024-01-02","101.25"\n"2024-01-03",101.8\n', [], [101.25, 101.8], [1, 2]),
    ('"Date, day","Close"\n"2024-01-02, ""Tue""",101.25\n"a\nb",7\n', [], [101.25, 7.0], [1, 2]),
    ('Date;Close\n"2024-01-02";"101,25"\n', ["--sep", ";", "--decimal", ","], [101.25], [1]),
    ('x, "y"\n1, "2"\n2,3\n', [], [2.0, 3.0], [1, 2]),
], ids=["named-y", "date-and-value", "named-x", "y-and-x-by-name", "x,y", "no-header", "bom-header", "bom-row",
        "names-with-digits", "unnamed-index", "two-unnamed", "numbers-named-by-y", "numbers-named-by-x", "semicolon-decimal-comma", "semicolon-x", "tab",
        "quoted", "quoted-separator-quote-and-line-break", "quoted-decimal-comma", "quoted-after-a-space"])
def test_a_header_picks_the_columns_by_name(run, tmp_path, content, options, ys, xs):
    """A spreadsheet's "CSV UTF-8" starts with a byte-order mark: the header is still x,y, so x is
    10, 20, 30 and not 1, 2, 3. A name with a digit is still a name; with --x or --y the first
    line is a header even when its names are numbers. Unnamed columns (a
    spreadsheet's index) are no two of one name. --sep and --decimal read what a spreadsheet in
    another locale writes; a quoted cell is read as RFC 4180 has it."""
    series, out = tmp_path / "s.csv", tmp_path / "out.csv"
    series.write_text(content, encoding="utf-8")
    r = run(EXIT, "fit", series, *options, "--csv", out)
    assert (r.returncode, r.stderr) == (0, "")
    rows = [ln.split(",") for ln in out.read_text().splitlines()[1:]]
    assert [float(r[2]) for r in rows] == ys and [int(r[1]) for r in rows] == xs


@pytest.mark.parametrize("content,options,message", [
    ("date,close\n2024-01-02,101.25\n2024-01-03,n/a\n", [], "s.csv:3: row 2, column 'close': 'n/a' is not a number"),
    ("day,close\n1,2\n2147483648,3\n", ["--x", "day"], "s.csv:3: row 2, column 'day': '2147483648' does not fit"),
    ("1\n\n2,\n", [], "s.csv:3: expected 1 comma-separated fields"),
    ("", [], "s.csv: no rows"),
    ("a,b,c\n1,2,3\n", [], "which column is y? Name it with --y"),
    ("date,close\n1,2\n", ["--y", "open"], "no column 'open' (the header has 'date', 'close')"),
    ("close\n1\n", ["--window", "0"], "--window takes a number of rows from 1"),
    ("day,close\n1,2\n", ["--window", "3", "--x", "day"], "--window fits x = 1, 2, ... n within each window"),
    ("x,y\n1,2\n", ["--window", "3"], "this series has an x column ('x')"),
    ("y,y\n1,2\n", [], "s.csv:1: column 2: 'y' names column 1 too"),
    ("date,Close,close\n1,2,3\n", ["--y", "close"], "s.csv:1: column 3: 'close' names column 2 too"),
    ("inf,\n1,2\n", [], "s.csv:1: column 2: '' is not a number, and column 1 ('inf') is"),
    ("x,2024\n1,2\n", [], "s.csv:1: column 1: 'x' is not a number, and column 2 ('2024') is"),
    ("y\n1\n\uff12\n", [], "s.csv:3: row 2, column 'y': '\uff12' is not a number"),
    ("x,y\n\u0663,1\n", [], "s.csv:2: row 1, column 'x': '\u0663' is not a whole number"),
    ("\u0661\n\u0662\n", [], "s.csv:1: column 1: '\u0661' has a digit other than 0-9"),
    ("y\n1\n" + "a" * 5_000_000 + "\n", [], "s.csv:3: row 2, column 'y': 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'... "
                                              "(5,000,000 characters) is not a number"),
    ("x,y\n1,2\n" + "7" * 5000 + ",3\n", [], "s.csv:3: row 2, column 'x': '777777777777777777777777777777'... "
                                                "(5,000 characters) does not fit in a 32-bit int"),
    ("y\n" + "1" * 5000 + "\n", [], "s.csv:2: row 1, column 'y': '111111111111111111111111111111'... "
                                      "(5,000 characters) is too large for a double"),
    (b"date,close\n2024-01-02,101.25\n2024-01-03,caf\xe9\n", [], "s.csv:3: not UTF-8 text (byte 0xe9)"),
    (b"y\n1\n2\x00\n", [], "s.csv:3: a NUL character: not a text file"),
    ("dll", [], "s.csv:1: not UTF-8 text"),
    ("Date;Close\n2024-01-02;101,25\n", [], "s.csv:1: the header 'Date;Close' reads as one column; its cells look "
                                             "semicolon-separated: read it with --sep ';'"),
    ("Date\tClose\n2024-01-02\t101.25\n", [], "its cells look tab-separated: read it with --sep '\\t'"),
    ("y\n1\n1e-400\n", [], "s.csv:3: row 2, column 'y': '1e-400' is too small for a double: it would be 0"),
    ("y\n1\n-0x1p-1080\n", [], "s.csv:3: row 2, column 'y': '-0x1p-1080' is too small for a double"),
    ("y;x\n1.5;1\n", ["--sep", ";", "--decimal", ","], "s.csv:2: row 1, column 'y': '1.5' has a '.', and --decimal"),
    ('y\n"1\n2\n', [], "s.csv:2: unexpected end of data (a quoted cell ends with its quote)"),
    ("y\n1\n", ["--sep", ",", "--decimal", ","], "--sep and --decimal are both ','"),
    ("y\n1\n", ["--sep", "ab"], "--sep takes one character that is no part of a number (such as ; or ,), not 'ab'"),
    ("y\n1\n", ["--decimal", "e"], "--decimal takes one character that is no part of a number"),
    ("y\n1\n", ["--sep", '"'], "--sep takes one character"),
], ids=["not-a-number", "x-beyond-int", "ragged", "empty", "no-y", "unknown-column", "window-0", "window-and-x",
        "window-and-x-column", "duplicate-name", "duplicate-in-any-case", "number-and-empty", "name-and-number",
        "full-width-digit", "arabic-indic-x", "arabic-indic-first-line", "5-MB-cell", "5000-digit-x", "5000-digit-y",
        "latin-1", "nul", "binary", "semicolon-header", "tab-header", "underflow", "hex-underflow",
        "dot-under-decimal-comma", "open-quote", "sep-is-decimal", "long-sep", "letter-decimal", "quote-sep"])
def test_a_bad_series_stops_with_where_and_what(run, no_host, tmp_path, content, options, message):
    """One line, exit 2, no host started: where (line, row, column) and the cell, cut to a readable
    length however long it is. Python's own int() and float() take full-width and Arabic-Indic
    digits; these do not."""
    series = tmp_path / "s.csv"
    if content == "dll":  # binary garbage: the first bytes of a DLL (its MS-DOS stub is not UTF-8)
        content = Path(EXIT).read_bytes()[:512]
    series.write_bytes(content if isinstance(content, bytes) else content.encode())
    r = run(IND, "fit", series, *options)
    assert (r.returncode, r.stdout) == (2, "") and message in r.stderr, r.stderr
    assert r.stderr.count("\n") == 1 and len(r.stderr) < 400 + len(str(series))


@pytest.mark.parametrize("content,options,warning", [
    ("x,y\n1,2\n3,4\n3,5\n", [], "s.csv:4: row 3: x is 3 after 3: x repeats or goes back"),
    ("# prices\nx,y\n5,2\n\n4,4\n", [], "s.csv:5: row 2: x is 4 after 5: x repeats or goes back"),
    ("day,close\n-1,2\n-2147483648,3\n7,1\n", ["--x", "day"], "s.csv:3: row 2: x is -2147483648 after -1: x repeats or goes back"),
    ("101,25\n101,80\n102,10\n", [], "s.csv:2: row 2: x is 101 after 101: x repeats or goes back; a decimal comma "
                                       "read as a separator? see --decimal"),
    ("x,y\n1,2\n2,3\n2147483647,1\n", [], None),
    ("close\n5\n5\n4\n", [], None),
], ids=["repeats", "goes-back-past-a-comment", "named-x", "decimal-comma", "rising", "no-x-column"])
def test_an_x_that_repeats_or_goes_back_is_named(run, tmp_path, content, options, warning):
    """A fit of such a series still runs (exit 0), with one warning on standard error naming the
    first row whose x is not above the one before."""
    series = tmp_path / "s.csv"
    series.write_text(content)
    r = run(EXIT, "fit", series, *options)
    assert (r.returncode, r.stderr) == (0, f"kelmora-call: warning: {tmp_path}/{warning}\n" if warning else "")


@pytest.mark.parametrize("edition", list(EDITIONS.values()), ids=list(EDITIONS))
def test_the_exact_fit_holds_beyond_the_32_bit_square(run, tmp_path, edition):
    """x from 46330 up, where a square taken in 32 bits wraps: the fit stays within 1e-9 of the
    exact one."""
    series = tmp_path / "s.csv"
    series.write_text("x,y\n" + "".join(f"{46330 + 3 * k},{100 + (k * 7919) % 13}\n" for k in range(40)))
    r = run(edition.dll("kelmora_exit"), "fit", series, "--csv", tmp_path / "out.csv")
    assert r.returncode == 0, r.stderr
    difference = float(r.stdout.split(": ")[1].split()[0])
    assert difference < 1e-9, r.stdout


def test_thinning_keeps_the_lowest_and_highest_of_each_column():
    """Every column (of 100 equal ones across x) keeps its extremes, spikes included, and no more;
    a NaN is not drawn."""
    xs = np.arange(10_000, dtype=np.float64)
    ys = np.sin(xs / 300) + np.where(xs % 97 == 0, 5.0 + xs / 1e5, 0.0)
    ys[17] = np.nan
    tx, ty = thin(xs, ys, columns=100)
    assert len(tx) <= 200 and list(tx) == sorted(tx) and 17 not in tx
    width = 9999 / 100
    for c in range(100):
        inside = (xs >= c * width) & ((xs < (c + 1) * width) | (c == 99)) & np.isfinite(ys)
        kept = (tx >= c * width) & ((tx < (c + 1) * width) | (c == 99))
        assert sorted(ty[kept]) == sorted({ys[inside].min(), ys[inside].max()}), c


@pytest.fixture
def quickest(request):
    """library -> the DLL whose host runs a long road soonest here: the x64 edition's on the real
    x64 host, where that runs, else the 32-bit one's (in the emulator, where no real host runs, a
    road of 65,536 rows takes seconds). The editions give the same bits; what the tests that take
    it look at is the command line's output, whichever host computed it."""
    edition = WIN64 if WIN64.host in request.config.kelmora_hosts else WIN32
    return lambda library: str(edition.dll(library))


def test_a_long_plot_draws_thinned_lines(run, tmp_path, monkeypatch, quickest):
    """5,000 rows with a window: lines, not markers, and the same bytes on every run. The fit's
    numbers are the same on every run (the road's tests prove them bit for bit), so the run draws
    its fit a second time, in the same process, as a second run would."""
    series = tmp_path / "walk.csv"
    rng = random.Random(5)
    series.write_text("".join(f"{100 + k * 0.01 + rng.uniform(-1, 1):.2f}\n" for k in range(5000)))
    drawn, first = tmp_path / "fit.svg", []
    draw = plot.draw

    def draw_twice(fit, target):
        draw(fit, target)
        first.append(drawn.read_bytes())
        draw(fit, output.Target("--plot", str(drawn), []))
    monkeypatch.setattr(plot, "draw", draw_twice)
    assert run(quickest("kelmora_exit"), "fit", series, "--window", "50", "--csv", tmp_path / "o.csv",
               "--plot", drawn).returncode == 0
    assert first == [drawn.read_bytes()]
    assert svg_points(drawn) == {"series": 0, "x_ch": 0, "line": 0}
    assert len(drawn.read_bytes()) < 400_000


@pytest.mark.parametrize("rows,cpus", [(fit_tool.CSV_ROWS - 1, 1), (fit_tool.CSV_ROWS, 1), (fit_tool.CSV_ROWS + 1, 1),
                                       (fit_tool.CSV_ROWS + 1, 8)],
                         ids=["chunk-1", "chunk", "chunk+1", "chunk+1-in-workers"])
def test_csv_rows_at_the_chunk_edges(run, tmp_path, monkeypatch, quickest, rows, cpus):
    """--csv formats fit_tool.CSV_ROWS rows at a time, in forked workers where there are several
    chunks and CPUs: every row is there once, in order, the last one whole. With y = x = k every
    sum is a whole number below 2^53, so the double holds it exactly: at row n, sum_y = sum_x =
    n(n+1)/2 and sum_xy = sum_xx = n(n+1)(2n+1)/6."""
    monkeypatch.setattr(fit_tool.os, "cpu_count", lambda: cpus)
    series, out = tmp_path / "s.csv", tmp_path / "out.csv"
    series.write_text("".join(f"{k}\n" for k in range(1, rows + 1)))
    r = run(quickest("kelmora"), "fit", series, "--no-check", "--csv", out)
    assert (r.returncode, r.stderr) == (0, "")
    lines = out.read_text().splitlines()
    assert lines[0] == "row,x,y,sum_y,sum_xy,sum_x,sum_xx,c_ch,b_ch"
    assert [ln.split(",", 1)[0] for ln in lines[1:]] == [str(k) for k in range(1, rows + 1)]
    n = rows
    triangle, squares = n * (n + 1) // 2, n * (n + 1) * (2 * n + 1) // 6
    assert lines[-1].split(",")[:7] == list(map(str, [n, n, n, triangle, squares, triangle, squares]))


POPEN = subprocess.Popen


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a tmpfs of its own, mounted with the options given ("size=256k" fills up, "ro"
    refuses every write); skipped where this process may not mount. Unmounted afterwards."""
    mounted = []

    def mount(options: str) -> Path:
        folder = tmp_path / f"disk{len(mounted)}"
        folder.mkdir()
        # Popen as it was when this file was imported: no_host stops the command under test from
        # starting a process, not this fixture.
        mounting = POPEN(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
        if mounting.wait():
            pytest.skip(f"mounting a tmpfs is not permitted here: {mounting.stderr.read().strip()}")
        mounted.append(folder)
        return folder

    yield mount
    for folder in mounted:
        assert POPEN(["umount", str(folder)]).wait() == 0


def listing(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("case,message", [
    ("the-series", "that is the input"),
    ("a-link-to-the-series", "that is the input"),
    ("a-hard-link-to-the-series", "that is the input"),
    ("another-spelling", "that is the input"),
    ("the-dll", "that is the input"),
    ("plot-is-the-series", "that is the input"),
    ("no-folder", "no folder"),
    ("a-folder", "a folder, not a file"),
    ("read-only-disk", "cannot write in"),
])
def test_an_output_file_is_checked_before_any_work(run, no_host, small_disk, tmp_path, case, message):
    """--csv (and --plot) are refused before the series is read and before any host starts, with exit
    2: a folder that is missing or takes no new file (a read-only disk, which stops root too), and
    the series or the DLL under any name. Nothing is written, and no temporary file is left."""
    series, dll = tmp_path / "s.csv", tmp_path / "k.dll"
    series.write_text("x,y\n1,2\n2,4\n")
    shutil.copy(EXIT, dll)
    option, target = "--csv", {
        "the-series": series, "the-dll": dll, "no-folder": tmp_path / "none" / "o.csv", "a-folder": tmp_path,
        "another-spelling": tmp_path / "sub" / ".." / "s.csv"}.get(case)
    (tmp_path / "sub").mkdir()
    if case == "a-link-to-the-series":
        target = tmp_path / "link.csv"
        target.symlink_to("s.csv")
    elif case == "a-hard-link-to-the-series":
        target = tmp_path / "hard.csv"
        os.link(series, target)
    elif case == "plot-is-the-series":
        series = series.rename(tmp_path / "s.svg")
        option, target = "--plot", series
    elif case == "read-only-disk":
        target = small_disk("ro,size=64k") / "o.csv"
    before = listing(tmp_path)
    r = run(dll, "fit", series, option, target)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith(f"kelmora-call: {option} {target}: {message}") and r.stderr.count("\n") == 1, r.stderr
    assert series.read_text() == "x,y\n1,2\n2,4\n" and dll.read_bytes() == Path(EXIT).read_bytes()
    assert listing(tmp_path) == before


def test_a_series_refused_after_both_outputs_were_checked_leaves_no_part_of_either(run, no_host, tmp_path):
    """--csv and --plot each take a temporary file as they are checked; a series refused after
    that (a bad cell) leaves neither behind."""
    series = tmp_path / "s.csv"
    series.write_text("y\n1\nabc\n")
    before = listing(tmp_path)
    r = run(EXIT, "fit", series, "--csv", tmp_path / "o.csv", "--plot", tmp_path / "o.svg")
    assert (r.returncode, r.stdout) == (2, "") and "'abc' is not a number" in r.stderr, r.stderr
    assert listing(tmp_path) == before


def test_a_full_disk_leaves_the_old_file(run, small_disk, tmp_path):
    """A CSV larger than the disk: exit 4 (not 2: the fit ran), one line, the old file as it was and
    no part of the new one."""
    disk = small_disk("size=256k")
    out = disk / "out.csv"
    out.write_text("row,old\n1,kept\n")
    series = tmp_path / "s.csv"
    series.write_text("".join(f"{100 + k * 0.37:.2f}\n" for k in range(4000)))  # about 800 kB of CSV
    r = run(EXIT, "fit", series, "--csv", out)
    assert (r.returncode, r.stdout) == (4, "")
    assert r.stderr == f"kelmora-call: --csv {out}: No space left on device; the file is left as it was\n"
    assert out.read_text() == "row,old\n1,kept\n" and listing(disk) == ["out.csv"]


@pytest.mark.parametrize("option,failing", [("--csv", "fsync"), ("--csv", "chmod"), ("--csv", "replace"),
                                            ("--plot", "replace")])
def test_a_commit_that_fails_leaves_the_old_file_and_no_part(run, tmp_path, monkeypatch, option, failing):
    """The output written whole, then its flush to the disk, its mode or its rename fails: exit 4,
    one line, the old file as it was and the temporary file removed."""
    out = tmp_path / ("out.csv" if option == "--csv" else "out.svg")
    out.write_text("old\n")

    def fail(*args, **kwargs):
        raise OSError(errno.EIO, "Input/output error")

    monkeypatch.setattr(output.os, failing, fail)
    r = run(EXIT, "fit", SERIES, option, out)
    monkeypatch.undo()
    assert (r.returncode, r.stdout) == (4, "")
    assert r.stderr == f"kelmora-call: {option} {out}: Input/output error; the file is left as it was\n"
    assert out.read_text() == "old\n" and listing(tmp_path) == [out.name]


def test_csv_replaces_a_file_whole_and_keeps_its_mode(run, tmp_path):
    """An existing file is replaced (through a link: the file it names) and keeps its mode; a new one
    gets the mode open() would give it, not a temporary file's 0600."""
    kept, new, link = tmp_path / "kept.csv", tmp_path / "new.csv", tmp_path / "link.csv"
    kept.write_text("old\n")
    kept.chmod(0o640)
    link.symlink_to("kept.csv")
    umask = os.umask(0o022)
    try:
        assert run(EXIT, "fit", SERIES, "--csv", link).returncode == 0
        assert run(EXIT, "fit", SERIES, "--csv", new).returncode == 0
    finally:
        os.umask(umask)
    assert link.is_symlink() and kept.read_text() == new.read_text() and len(new.read_text().splitlines()) == 13
    assert (kept.stat().st_mode & 0o777, new.stat().st_mode & 0o777) == (0o640, 0o644)
    assert listing(tmp_path) == ["kept.csv", "link.csv", "new.csv"]


ENDINGS = [(signal.SIGINT, 130, "kelmora-call: interrupted\n"),
           (signal.SIGTERM, 143, "kelmora-call: terminated (SIGTERM)\n"),
           (signal.SIGHUP, 129, "kelmora-call: hung up (SIGHUP)\n")]


@pytest.mark.parametrize("signum,status,message", ENDINGS, ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_an_ending_signal_is_one_line_and_leaves_the_old_file(tmp_path, signum, status, message):
    """The series comes through a pipe that the test holds open: once the command reads it, its
    checks are done and its temporary --csv file exists; the signal then reaches it mid-read,
    whatever the machine's load. Ctrl-C, a SIGTERM and a SIGHUP alike: one line, exit 128 + the
    signal, the old file as it was, no temporary file."""
    fifo, out = tmp_path / "series.csv", tmp_path / "out.csv"
    os.mkfifo(fifo)
    out.write_text("old\n")
    proc = subprocess.Popen([str(CALL), EXIT, "fit", str(fifo), "--csv", str(out)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    writer = None
    try:
        for _ in range(2400):  # a bound against a hang only: it opens the series in well under a second
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # succeeds once it has the pipe open
                break
            except OSError as e:
                if e.errno != errno.ENXIO or proc.poll() is not None:
                    raise
                time.sleep(0.05)
        assert writer is not None, "the command never opened the series"
        os.write(writer, b"y\n1\n2\n")
        # The signal once the command waits in read() for the rest of the series: one that came
        # between two reads would be taken only after the next read returned, which the pipe,
        # held open, never lets happen (a file on a disk never blocks a read so).
        for _ in range(2400):  # a bound against a hang only
            unread = struct.unpack("i", fcntl.ioctl(writer, termios.FIONREAD, b"\0" * 4))[0]
            in_read = Path(f"/proc/{proc.pid}/syscall").read_text().startswith("0 ")  # read(2) on x86-64
            if (unread == 0 and in_read) or proc.poll() is not None:
                break
            time.sleep(0.05)
        proc.send_signal(signum)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if writer is not None:
            os.close(writer)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, stdout, stderr) == (status, "", message)
    assert out.read_text() == "old\n" and listing(tmp_path) == ["out.csv", "series.csv"]


# The command, with the exact check's first pass split over 4 forked workers that each say so on a
# pipe and then never finish: the signal reaches them mid-task, whatever the machine's load.
BLOCKED_WORKERS = """
import os, sys, time
from kelmora_call import cli, exact
exact.SEGMENT = 1
exact.os.cpu_count = lambda: 8
ready = int(sys.argv[1])
def blocked(start):
    os.write(ready, b"w")
    time.sleep(3600)
exact._rounded_rows = blocked
sys.exit(cli.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("signum,group,status,message", [
    *((signum, True, status, message) for signum, status, message in ENDINGS),
    (signal.SIGTERM, False, 143, "kelmora-call: terminated (SIGTERM)\n"),
    (signal.SIGKILL, False, -signal.SIGKILL, ""),
], ids=["SIGINT-to-the-group", "SIGTERM-to-the-group", "SIGHUP-to-the-group", "SIGTERM", "SIGKILL"])
def test_no_worker_outlives_the_command(tmp_path, signum, group, status, message):
    """Sent to the whole process group (as a terminal sends Ctrl-C and a closed terminal SIGHUP) or
    to the command alone, even one it cannot catch: one line from the command and none from a
    worker (no traceback), and every worker ended with it. The output pipes reach their end only
    once no process holds them, so communicate() returning is that proof; its timeout is a bound
    against a hang only. No --csv temporary file is left where the command could act."""
    series, out = tmp_path / "s.csv", tmp_path / "out.csv"
    series.write_text("y\n1\n2\n4\n8\n")
    read, write = os.pipe()
    proc = subprocess.Popen(["/usr/bin/python3", "-c", BLOCKED_WORKERS, str(write), EXIT, "fit", str(series), "--csv",
                             str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, pass_fds=(write,),
                            env={**os.environ, "PYTHONPATH": f"{ROOT / 'tools'}{os.pathsep}{ROOT / 'model'}{os.pathsep}{ROOT / 'codegen'}"},
                            start_new_session=True)
    os.close(write)
    try:
        started = b""
        while len(started) < 4:  # each worker in its task
            chunk = os.read(read, 4)
            assert chunk, f"the workers never started: {proc.communicate(timeout=120)}"
            started += chunk
        os.killpg(proc.pid, signum) if group else proc.send_signal(signum)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        os.close(read)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert (proc.returncode, stdout, stderr) == (status, "", message)
    if signum != signal.SIGKILL:  # the CSV, written meanwhile, is whole (out.csv) or not there; never a part
        assert not [name for name in listing(tmp_path) if name.endswith(".part")]
