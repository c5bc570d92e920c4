"""kelmora.road gives, column by column and bit for bit, the road of `kelmora-call fit` through
the DLLs, as the hosts run it (kelmora_call/road.py defines it): the x64 edition on the real host,
the win32 edition in the emulator (and on the real Win32 host where one runs), cumulative and with
a window, on the sample series, on a short random series and on one long enough to cross the
hosts' chunk edges."""
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from helpers import ROOT
from kelmora_call import road
from kelmora_call.series import read_series
from kelmora_hosts import emulator_road
from kelmora_judge import compare, reference
from native import PACKAGE, package
from test_fit import on_host

SERIES = ROOT / "examples" / "series.csv"
# The hosts run the road in chunks of rows (the real host's ROAD_CHUNK, the emulator's BATCH); the
# sums and windows go on across each edge. Two whole chunks of the larger and one row more cross
# every edge kind there is, twice, and end on a chunk of one row.
REAL_HOST_CHUNK = int(re.search(r"ROAD_CHUNK = (\d+)", (ROOT / "tools" / "realhost" / "road.c").read_text())[1])
AT_SCALE = 2 * max(REAL_HOST_CHUNK, emulator_road.BATCH) + 1


def random_series(rows: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """A price-like walk with gaps in x, x beyond the exact 32-bit square, and a zero y."""
    rng = np.random.default_rng(seed)
    y = np.round(100 + np.cumsum(rng.normal(0, 0.7, rows)), 2)
    y[rows // 3] = 0.0
    x = np.cumsum(rng.integers(1, 400, rows)) + 40000
    return x.astype(np.int32), y


def sample_series() -> tuple[np.ndarray, np.ndarray]:
    s = read_series(str(SERIES))
    return np.asarray(s.xs, dtype=np.int32), np.asarray(s.ys, dtype=np.float64)


def differences(dll, xs, ys, window) -> list[str]:
    """Where kelmora.road and the DLL's road differ; a window takes no x (the road's definition)."""
    got = road.run(dll, xs, ys, window or 0)
    mine = package().road(ys, None if window else xs, window)
    out = []
    for column in road.COLUMNS:
        if column == "sum_yy":
            continue  # always 0.0; the package does not return it
        want, have = got[:, road.COLUMNS.index(column)], np.asarray(mine[column])
        if have.shape != want.shape or have.dtype != np.float64:
            out.append(f"{column}: the road gave {have.shape[0]} {have.dtype} rows, the DLL {want.shape[0]} doubles")
            continue
        # Bit for bit, as compare.same has it for doubles: -0.0 is not 0.0, and a NaN keeps its bits.
        for i in np.flatnonzero(want.view(np.int64) != have.view(np.int64)).tolist():
            out.append(f"row {i + 1} {column}: DLL {compare.show(want[i].item())}, road {compare.show(have[i].item())}")
    return out


@pytest.mark.parametrize("window", [None, 1, 5], ids=["cumulative", "window1", "window5"])
@pytest.mark.parametrize("series", ["series.csv", "random"])
def test_road_is_the_dll_road(host, dlls, series, window):
    xs, ys = sample_series() if series == "series.csv" else random_series(600, seed=22)
    bad = differences(on_host(host, dlls, "kelmora_exit"), xs, ys, window)
    assert not bad, "\n".join(bad[:20])


def test_road_at_scale(host, dlls):
    """AT_SCALE rows, cumulative and with a window: of 100 rows on the real x64 host, of 3 in the
    emulator and on the real Win32 host (a window of N makes about 5N calls a row)."""
    xs, ys = random_series(AT_SCALE, seed=100)
    dll = on_host(host, dlls, "kelmora_exit")
    for window in (None, 100 if host == "wine64" else 3):
        bad = differences(dll, xs, ys, window)
        assert not bad, f"window {window}:\n" + "\n".join(bad[:20])


def test_the_docs_python_example_prints_the_dlls_value(host, dlls):
    """The guide's example runs and prints x_ch of the sample series' last row, the DLL's value,
    which it and the README name."""
    package()  # built
    block = re.search(r"```python\n(.*?)```", (ROOT / "docs" / "guide.md.in").read_text(), re.S)[1]
    run = subprocess.run([sys.executable, "-c", block], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(PACKAGE)})
    assert run.returncode == 0, run.stderr
    xs, ys = sample_series()
    want = float(road.run(on_host(host, dlls, "kelmora_exit"), xs, ys)[-1, road.COLUMNS.index("x_ch")])
    assert run.stdout == f"{want!r}\n"
    assert f"# {want!r}, what x_ch of kelmora_exit.dll gives" in block
    assert f"\n{want!r}\n```" in (ROOT / "README.md").read_text()


# --- The road over many series, and what its result is made of ---------------------------------

SUMS = ("sum_y", "sum_xy", "sum_x", "sum_xx", "c_ch", "b_ch", "bb_ch", "y_ch", "x_ch")


def model_road(ys, xs=None, window=None) -> dict[str, list]:
    """The road of one series in Python floats, from the reference model's exports, row by row as
    kelmora_call/road.py defines it: the package's columns (xs default 1, 2, ...)."""
    m = reference.MODELS
    xs = list(range(1, len(ys) + 1)) if xs is None else [int(v) for v in xs]
    out = {k: [] for k in ("row", "x", "y", *SUMS)}
    s = dict(sum_y=0.0, sum_xy=0.0, sum_x=0.0, sum_xx=0.0)
    for i in range(1, len(ys) + 1):
        first, n = road.window_of(i, window or 0)
        if window:
            s = dict(sum_y=0.0, sum_xy=0.0, sum_x=0.0, sum_xx=0.0)
            taken = [(float(ys[first - 1 + j]), j + 1) for j in range(n)]
        else:
            taken = [(float(ys[i - 1]), xs[i - 1])]
        for y, x in taken:
            s = {k: m[name](y=y, x=x, **s) for k, name in
                 (("sum_y", "SUMy_ch"), ("sum_xy", "SUMxy_ch"), ("sum_x", "SUMx_ch"), ("sum_xx", "SUMxx_ch"))}
        lead = math.nan
        c = m["c_ch"](n=n, **s)
        b = m["b_ch"](lead=lead, n=n, denom=c, **s)
        bb = m["bb_ch"](lead=lead, denom=c, slope=b)
        yc = m["y_ch"](lead=lead, n=n, denom=c, slope=bb, **s)
        xc = m["x_ch"](lead=lead, n=n, denom=c, slope=bb, intercept=yc)
        row = dict(row=i, x=xs[i - 1], y=float(ys[i - 1]), **s, c_ch=c, b_ch=b, bb_ch=bb, y_ch=yc, x_ch=xc)
        for k, v in row.items():
            out[k].append(v)
    return out


def mismatches(want: dict[str, list], got: dict, label: str) -> list[str]:
    out = []
    for column, values in want.items():
        mine = np.asarray(got[column]).tolist()
        for i, (a, b) in enumerate(zip(values, mine)):
            a = reference.passed(a) if isinstance(a, float) and math.isnan(a) else a
            if len(values) != len(mine) or not compare.same(a, b):
                out.append(f"{label} row {i + 1} {column}: model {compare.show(a)}, road {compare.show(b)}")
    return out


# Keys in the order of a date-ordered frame: interleaved, unsorted, one group of a single row.
KEYS = ["b", "a", "b", "c", "a", "a", "b", "d", "a", "b", "c", "a", "b", "b", "c", "a"]
YS = [101.5, 7.25, 102.0, -3.0, 7.5, 8.0, 101.75, 0.5, 9.25, 103.5, -2.5, 8.75, 104.0, 103.25, -1.0, 9.5]
XS = [40, 3, 41, 7, 5, 9, 45, 2, 10, 46, 9, 12, 50, 51, 11, 13]


def by_cases():
    """name -> (keys, window, x): the same rows grouped by keys of every kind road takes."""
    import pandas as pd
    return {
        "strings": (KEYS, None, XS),
        "strings-window3": (KEYS, 3, None),
        "numbers": ([ord(k) * 1000 for k in KEYS], None, None),
        "categorical-unused-category": (pd.Categorical(KEYS, categories=["z", "d", "c", "b", "a"]), 2, None),
        "series-of-objects": (pd.Series(KEYS, dtype=object), None, XS),
        "one-group": (["k"] * len(KEYS), 4, None),
        "adjacent-groups": (sorted(KEYS), None, XS),
    }


@pytest.mark.parametrize("case", ["strings", "strings-window3", "numbers", "categorical-unused-category",
                                  "series-of-objects", "one-group", "adjacent-groups"])
@pytest.mark.parametrize("threads", [1, 3])
def test_road_by_key_is_each_groups_road_in_row_order(case, threads):
    """Each group's rows, taken alone in their order, give the model's road of that series; the
    result comes back in the input's row order, whether the keys are interleaved or not."""
    kelmora = package()
    keys, window, xs = by_cases()[case]
    ys = YS if case != "adjacent-groups" else [YS[i] for i in sorted(range(len(KEYS)), key=KEYS.__getitem__)]
    got = kelmora.road(np.array(ys), xs, window, by=keys, threads=threads)
    bad = []
    for key in dict.fromkeys(np.asarray(keys).tolist()):
        rows = [i for i, k in enumerate(np.asarray(keys).tolist()) if k == key]
        want = model_road([ys[i] for i in rows], None if xs is None else [xs[i] for i in rows], window)
        bad += mismatches(want, {c: np.asarray(v)[rows] for c, v in got.items()}, f"key {key!r}")
    assert not bad, "\n".join(bad[:20])


@pytest.mark.parametrize("window", [None, 2])
@pytest.mark.parametrize("threads", [1, 2])
def test_road_of_a_block_is_each_columns_road(window, threads):
    """A 2-D y gives one road per column, all at the same x, as (rows, columns) arrays."""
    kelmora = package()
    ys = np.array([YS[:8], YS[8:], [0.0, 1.0, 0.0, -1.0, 2.0, 1e300, -1e300, 5e-324]]).T
    xs = None if window else XS[:8]
    got = kelmora.road(ys, xs, window, threads=threads)
    assert got["sum_y"].shape == ys.shape and got["row"].shape == (8,)
    bad = []
    for j in range(ys.shape[1]):
        want = model_road(ys[:, j].tolist(), xs, window)
        bad += mismatches(want, {c: v if v.ndim == 1 else v[:, j] for c, v in got.items()}, f"column {j}")
    assert not bad, "\n".join(bad[:20])


def test_road_gives_the_callers_x_and_y_in_their_columns():
    """x and y differ in every row, so a result with the two columns swapped (or either one
    taken from elsewhere) shows; the sums are the model's."""
    kelmora = package()
    ys, xs = [2.5, -1.0, 4.0, 7.25], [3, 10, 11, 40]
    got = kelmora.road(np.array(ys), np.array(xs, dtype=np.int32))
    assert got["x"].tolist() == xs and got["y"].tolist() == ys
    bad = mismatches(model_road(ys, xs), got, "series")
    assert not bad, "\n".join(bad)


def test_road_columns_are_one_allocation_and_y_is_the_callers():
    """The nine computed columns are the rows of one (9, N) block, row and x lie in the same
    allocation, and y is the caller's own float64 array, read-only (a copy for any other dtype)."""
    kelmora = package()
    y = np.array(YS)
    got = kelmora.road(y)
    owner = got["sum_y"].base
    assert all(got[c].base is owner for c in ("row", "x", *SUMS))
    assert [got[c].ctypes.data for c in SUMS] == [got["sum_y"].ctypes.data + 8 * len(y) * k for k in range(9)]
    assert np.shares_memory(got["y"], y) and not got["y"].flags.writeable
    y[0] = 1.0
    assert got["y"][0] == 1.0  # the caller's memory, as the docstring says
    f32 = np.array(YS, dtype=np.float32)
    copied = kelmora.road(f32)["y"]
    assert not np.shares_memory(copied, f32) and copied.dtype == np.float64 and not copied.flags.writeable


def test_road_fills_the_out_block_it_is_given():
    kelmora = package()
    y = np.array(YS)
    out = np.full((9, len(y)), -7.0)
    got = kelmora.road(y, window=3, out=out)
    assert all(np.shares_memory(got[c], out[k]) for k, c in enumerate(SUMS))
    bad = mismatches(model_road(YS, None, 3), got, "out")
    assert not bad, "\n".join(bad)


def test_road_keeps_a_series_index():
    """A Series on a DatetimeIndex: frame=True and the plain result keep its index, so that the
    assignment into its frame lines up row for row (only row 1, which has no line yet, is NaN)."""
    import pandas as pd
    kelmora = package()
    frame = pd.DataFrame({"close": YS}, index=pd.date_range("2024-01-02", periods=len(YS), freq="D"))
    frame["slope"] = kelmora.road(frame["close"], window=5, frame=True)["bb_ch"]
    want = model_road(YS, None, 5)["bb_ch"]
    assert mismatches({"bb_ch": want}, {"bb_ch": frame["slope"].to_numpy()}, "slope") == []
    assert frame["slope"].isna().tolist() == [True] + [False] * (len(YS) - 1)
    plain = kelmora.road(frame["close"])
    assert all(v.index.equals(frame.index) for v in plain.values())
    table = kelmora.road(frame["close"], by=KEYS, frame=True)
    assert table.index.equals(frame.index) and list(table.columns) == list(kelmora.COLUMNS)


@pytest.mark.parametrize("call, error, message", [
    (lambda k, y: k.road(y, by=KEYS[:-1]), ValueError, "by: expected one key for each of the 16 rows"),
    (lambda k, y: k.road(y, by=["a", None] * 8), ValueError, "by: row 2 has no key"),
    (lambda k, y: k.road(y, by=[1.0, np.nan] * 8), ValueError, "by: row 2 has no key"),
    (lambda k, y: k.road(np.stack([y, y], 1), by=KEYS), ValueError, "by: takes a 1-D y"),
    (lambda k, y: k.road(y, threads=0), ValueError, "threads: expected a whole number of at least 1"),
    (lambda k, y: k.road(y, threads=True), ValueError, "threads: expected a whole number"),
    (lambda k, y: k.road(y, out=np.empty((9, 15))), TypeError, "out: expected a float64 array of shape (9, 16)"),
    (lambda k, y: k.road(y, out=np.empty((9, 16), np.float32)), TypeError, "out: expected a float64 array"),
    (lambda k, y: k.road(y, out=np.empty((16, 9)).T), ValueError, "out: expected a C-contiguous, writeable"),
    (lambda k, y: k.road(np.stack([y, y], 1), frame=True), ValueError, "frame=True: takes a 1-D y"),
    (lambda k, y: k.road(y, np.arange(15)), ValueError, "x and y differ in length: x has shape (15,), y 16 rows"),
], ids=["by-length", "by-none", "by-nan", "by-2d", "threads-0", "threads-bool", "out-shape", "out-dtype",
        "out-strided", "frame-2d", "x-length"])
def test_road_refuses_bad_arguments(call, error, message):
    kelmora = package()
    with pytest.raises(error) as caught:
        call(kelmora, np.array(YS))
    assert str(caught.value).startswith(message), str(caught.value)


def test_road_overlapping_out_says_so():
    kelmora = package()
    block = np.zeros((9, 16))
    with pytest.raises(ValueError, match="out: overlaps y or x"):
        kelmora.road(block[0], out=block)


# Ctrl-C comes as soon as the road has written its first row, from a thread that watches for it
# (the road runs without the GIL), as a user's would while the road runs on.
INTERRUPTED = r"""
import os, signal, sys, threading, time
import numpy as np
import pandas as pd
import kelmora
rows, window, by, threads = {rows}, {window}, {by}, {threads}
y = np.linspace(1.0, 2.0, rows)
out = np.full((9, rows), -7.0)
# Python keeps SIGINT ignored where it started so (a script run in the background), and then no
# KeyboardInterrupt comes: this road gets the handler a terminal's Python has.
signal.signal(signal.SIGINT, signal.default_int_handler)
def press_ctrl_c():
    while out[0, 0] == -7.0:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=press_ctrl_c, daemon=True).start()
try:
    kelmora.road(y, window=window, by=by, threads=threads, out=out)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", out[0, 0] != -7.0, out[0, -1] == -7.0)
"""


@pytest.mark.parametrize("series", ["one", "groups"])
def test_ctrl_c_stops_a_long_road(series):
    """Ctrl-C lands inside the road, not after it: KeyboardInterrupt, with the first row done and
    the last one never reached (the whole road would take half a minute or more)."""
    package()
    rows = 400_000
    by = "None" if series == "one" else f"pd.Categorical.from_codes(np.arange({rows}) % 4, list('abcd'))"
    code = INTERRUPTED.format(rows=rows, window=100_000, by=by, threads=1 if series == "one" else 4)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": str(PACKAGE)})
    assert run.returncode == 0, run.stderr
    assert run.stdout == "interrupted True True\n"
