"""fit at the scale of real series: the road the hosts run by themselves (road.py defines it), its
exact check, windows, the CSV, series with a header, and the plot of a long series."""
import math
import random
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from helpers import EDITIONS, WIN32
from kelmora_call import exact, road
from kelmora_call import plot
from kelmora_call.plot import thin
from kelmora_hosts import emulator_road
import kelmora_tables as tables
from test_cli import EXIT, IND, SERIES, no_host, run, svg_points  # noqa: F401 (fixtures)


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
], ids=["named-y", "date-and-value", "named-x", "y-and-x-by-name", "x,y", "no-header"])
def test_a_header_picks_the_columns_by_name(run, tmp_path, content, options, ys, xs):
    series, out = tmp_path / "s.csv", tmp_path / "out.csv"
    series.write_text(content)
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
], ids=["not-a-number", "x-beyond-int", "ragged", "empty", "no-y", "unknown-column", "window-0", "window-and-x",
        "window-and-x-column"])
def test_a_bad_series_stops_with_where_and_what(run, no_host, tmp_path, content, options, message):
    series = tmp_path / "s.csv"
    series.write_text(content)
    r = run(IND, "fit", series, *options)
    assert (r.returncode, r.stdout) == (2, "") and message in r.stderr, r.stderr
    assert r.stderr.count("\n") == 1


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


def test_a_long_plot_draws_thinned_lines(run, tmp_path, monkeypatch):
    """5,000 rows with a window: lines, not markers, and the same bytes on every run. The fit's
    numbers are the same on every run (the road's tests prove them bit for bit), so the run draws
    its fit a second time, in the same process, as a second run would."""
    series = tmp_path / "walk.csv"
    rng = random.Random(5)
    series.write_text("".join(f"{100 + k * 0.01 + rng.uniform(-1, 1):.2f}\n" for k in range(5000)))
    drawn, first = tmp_path / "fit.svg", []
    draw = plot.draw

    def draw_twice(*args):
        draw(*args)
        first.append(drawn.read_bytes())
        draw(*args)
    monkeypatch.setattr(plot, "draw", draw_twice)
    assert run(EXIT, "fit", series, "--window", "50", "--csv", tmp_path / "o.csv", "--plot", drawn).returncode == 0
    assert first == [drawn.read_bytes()]
    assert svg_points(drawn) == {"series": 0, "x_ch": 0, "line": 0}
    assert len(drawn.read_bytes()) < 400_000
