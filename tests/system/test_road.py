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

from helpers import ROOT, mxcsr_kept
from kelmora_call import road
from kelmora_call.series import read_series
from kelmora_hosts import emulator_road
from kelmora_oracles import compare, reference
from kelmora_tables import states
from native import PACKAGE, package, under_mxcsr
from test_fit import on_host

SERIES = ROOT / "examples" / "series.csv"
# The hosts run the road in chunks of rows (the real host's ROAD_CHUNK, the emulator's BATCH); the
# sums and windows go on across each edge. Two whole chunks of the larger and one row more cross
# every edge kind there is, twice, and end on a chunk of one row.
REAL_HOST_CHUNK = int(re.search(r"ROAD_CHUNK = (\d+)", (ROOT / "tools" / "kelmora_hosts" / "native" / "road.c").read_text())[1])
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
    with pytest.raises(ValueError, match="out: overlaps y or x"):  # x's 16 ints in the last row of out
        kelmora.road(np.array(YS), block[8].view(np.int32)[:16], out=block)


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


# --- Columns of every kind: pandas' nullable and pyarrow-backed dtypes, polars, masked ---------

def needs(module: str):
    """The module, or a skip saying which stack lacks it (Debian 12 ships neither pyarrow nor polars)."""
    return pytest.importorskip(module, reason=f"{module} is not in this stack (Debian 12's has none)")


def group_mismatches(got: dict, keys, ys, xs, window) -> list[str]:
    """Each group's rows of the result against the model's road of that group alone."""
    keys = list(keys)
    bad = []
    for key in dict.fromkeys(keys):
        rows = [i for i, k in enumerate(keys) if k == key]
        want = model_road([ys[i] for i in rows], None if xs is None else [xs[i] for i in rows], window)
        bad += mismatches(want, {c: np.asarray(v)[rows] for c, v in got.items()}, f"key {key!r}")
    return bad


def typed_columns(case: str):
    """(y, x, by) holding YS, XS and KEYS exactly, in the dtypes the case names."""
    import pandas as pd
    pick = {"a": 0, "b": 1, "c": 2, "d": 3}
    day = pd.Timestamp("2024-03-01")
    keys_of = {
        "str": lambda: pd.Series(KEYS, dtype="str"),
        "string": lambda: pd.Series(KEYS, dtype="string"),
        "string[pyarrow]": lambda: needs("pyarrow") and pd.Series(KEYS, dtype="string[pyarrow]"),
        "Int64": lambda: pd.Series([pick[k] for k in KEYS], dtype="Int64"),
        "bool": lambda: pd.Series([k in "ab" for k in KEYS]),
        "datetime64": lambda: pd.Series([day + pd.Timedelta(days=pick[k]) for k in KEYS]),
        "datetime64 tz": lambda: pd.Series([day + pd.Timedelta(days=pick[k]) for k in KEYS]).dt.tz_localize("Asia/Tokyo"),
        "timedelta64": lambda: pd.Series([pd.Timedelta(hours=pick[k]) for k in KEYS]),
        "categorical": lambda: pd.Series(pd.Categorical(KEYS, categories=["z", "d", "c", "b", "a"])),
        "polars str": lambda: needs("polars").Series(KEYS),
        "polars categorical": lambda: needs("polars").Series(KEYS, dtype=needs("polars").Categorical),
    }
    columns_of = {
        "Float64 y, Int64 x": lambda: (pd.Series(YS, dtype="Float64"), pd.Series(XS, dtype="Int64")),
        "UInt32 x": lambda: (np.array(YS), pd.Series(XS, dtype="UInt32")),
        "pyarrow y and x": lambda: needs("pyarrow") and (pd.Series(YS, dtype="double[pyarrow]"),
                                                         pd.Series(XS, dtype="int32[pyarrow]")),
        "polars y and x": lambda: (needs("polars").Series(YS), needs("polars").Series(XS)),
        "masked y, nothing masked": lambda: (np.ma.masked_invalid(np.array(YS)), np.array(XS)),
    }
    if case in keys_of:
        return np.array(YS), np.array(XS), keys_of[case]()
    y, x = columns_of[case]()
    return y, x, KEYS


@pytest.mark.parametrize("case", ["str", "string", "string[pyarrow]", "Int64", "bool", "datetime64", "datetime64 tz",
                                  "timedelta64", "categorical", "polars str", "polars categorical",
                                  "Float64 y, Int64 x", "UInt32 x", "pyarrow y and x", "polars y and x",
                                  "masked y, nothing masked"])
def test_road_takes_columns_of_every_kind(case):
    """Keys, y and x of pandas' nullable and pyarrow-backed dtypes, polars Series and masked
    arrays: each group's road is the model's, as with plain numpy columns."""
    kelmora = package()
    y, x, by = typed_columns(case)
    got = kelmora.road(y, x, by=by)
    groups = [k in "ab" for k in KEYS] if case == "bool" else KEYS
    bad = group_mismatches(got, groups, YS, XS, None)
    assert not bad, "\n".join(bad[:20])


@pytest.mark.parametrize("case, error, message", [
    ("Float64 y with NA", ValueError, "y: row 3 is missing (NA): a road takes every row in turn; drop those rows"),
    ("masked y", ValueError, "y: row 2 is masked: a road takes every row in turn"),
    ("Int64 x with NA", ValueError, "x: row 16 is missing (NA)"),
    ("polars y with null", ValueError, "y: row 1 is null: a road takes every row in turn"),
    ("Int64 key NA", ValueError, "by: row 5 has no key"),
    ("string y", TypeError, "y: expected numbers"),
    ("uint32 x 2**31", ValueError, "x: 2147483648 is not a whole number within 32 bits"),
    ("uint64 x 2**32", ValueError, "x: 4294967296 is not a whole number within 32 bits"),
    ("Int64 x 2**40", ValueError, "x: 1099511627776 is not a whole number within 32 bits"),
])
def test_road_refuses_missing_values_and_wide_ints_with_a_hint(case, error, message):
    """A road takes every row in turn: a missing value cannot be skipped, so it is refused (and
    never read as whatever lies under the mask); an x beyond 32 bits is refused, never wrapped."""
    import pandas as pd
    kelmora = package()
    ys, xs = np.array(YS), np.array(XS)
    y, x, by = {
        "Float64 y with NA": lambda: (pd.Series([*YS[:2], None, *YS[3:]], dtype="Float64"), xs, None),
        "masked y": lambda: (np.ma.masked_array(ys, mask=[False, True] + [False] * 14), xs, None),
        "Int64 x with NA": lambda: (ys, pd.Series([*XS[:-1], None], dtype="Int64"), None),
        "polars y with null": lambda: (needs("polars").Series([None, *YS[1:]], dtype=needs("polars").Float64), xs,
                                       None),
        "Int64 key NA": lambda: (ys, None, pd.Series([1, 2, 3, 4, None] + [1] * 11, dtype="Int64")),
        "string y": lambda: (pd.Series(KEYS, dtype="string"), xs, None),
        "uint32 x 2**31": lambda: (ys, np.array([*XS[:-1], 2**31], dtype=np.uint32), None),
        "uint64 x 2**32": lambda: (ys, np.array([*XS[:-1], 2**32], dtype=np.uint64), None),
        "Int64 x 2**40": lambda: (ys, pd.Series([*XS[:-1], 2**40], dtype="Int64"), None),
    }[case]()
    with pytest.raises(error) as caught:
        kelmora.road(y, x, by=by)
    assert str(caught.value).startswith(message), str(caught.value)


def test_road_takes_x_and_by_in_ys_index_order():
    """An x or by Series whose index holds y's labels in another order is taken label by label,
    as pandas aligns; one with other labels is refused, naming both indexes."""
    import pandas as pd
    kelmora = package()
    index = pd.Index([f"r{i}" for i in range(len(YS))])
    y = pd.Series(YS, index=index)
    backwards = index[::-1]
    x = pd.Series(XS[::-1], index=backwards)
    by = pd.Series(KEYS[::-1], index=backwards)
    got = kelmora.road(y, x, by=by)
    bad = group_mismatches({c: v.to_numpy() for c, v in got.items()}, KEYS, YS, XS, None)
    assert not bad, "\n".join(bad[:20])
    assert all(v.index.equals(index) for v in got.values())
    other = pd.Series(XS, index=pd.RangeIndex(len(XS)))
    with pytest.raises(ValueError) as caught:
        kelmora.road(y, other)
    assert "x's index: RangeIndex of 16 (0, 1, 2, ...); y's: Index of 16 ('r0', 'r1', 'r2', ...)" in str(caught.value)
    with pytest.raises(ValueError, match="by: its index is not y's"):
        kelmora.road(y, by=pd.Series(KEYS, index=index[:-1].append(pd.Index(["r0"]))))
    # all of y's labels but one: pandas would give that row a missing x
    with pytest.raises(ValueError, match="x: its index is not y's"):
        kelmora.road(y, pd.Series(XS, index=index[:-1].append(pd.Index(["elsewhere"]))))


def test_road_frame_is_built_by_public_pandas_without_a_copy(monkeypatch):
    """frame=True shares the road's arrays (y the caller's own, the nine sums one block) and
    builds the DataFrame without pandas' internal block API, which pandas is removing."""
    import pandas as pd
    from pandas.core.internals import api
    kelmora = package()

    def removed(*args, **kwargs):
        raise AssertionError("pandas' internal block API was called")
    monkeypatch.setattr(api, "make_block", removed)  # what pandas deprecated; pandas itself never calls it
    y = np.array(YS)
    frame = kelmora.road(pd.Series(y, copy=False), frame=True)
    assert np.shares_memory(frame["y"].to_numpy(), y)
    start = frame["sum_y"].to_numpy().ctypes.data
    assert [frame[c].to_numpy().ctypes.data for c in SUMS] == [start + 8 * len(y) * k for k in range(9)]
    assert mismatches(model_road(YS), {c: frame[c].to_numpy() for c in frame.columns}, "frame") == []


def test_road_on_polars_gives_polars():
    """A polars y gives polars Series, and frame=True a polars DataFrame whose y is y's memory."""
    pl = needs("polars")
    kelmora = package()
    y = pl.Series("close", YS)
    plain = kelmora.road(y, pl.Series(XS))
    assert all(isinstance(v, pl.Series) for v in plain.values())
    assert mismatches(model_road(YS, XS), {c: v.to_numpy() for c, v in plain.items()}, "polars") == []
    frame = kelmora.road(y, window=3, frame=True)
    assert isinstance(frame, pl.DataFrame) and frame.columns == list(kelmora.COLUMNS)
    assert np.shares_memory(frame["y"].to_numpy(), y.to_numpy())
    assert mismatches(model_road(YS, None, 3), {c: frame[c].to_numpy() for c in frame.columns}, "frame") == []


@pytest.mark.parametrize("state", [s for s in states.for_x87(False, states.SHORT) if s.mxcsr & states.MASKS == states.MASKS],
                         ids=lambda s: s.name)
def test_road_keeps_the_callers_mxcsr_around_its_conversions(state):
    """road() converts its arguments (float32 to float64 here, a subnormal among them) under the
    default MXCSR and gives the caller's word back, sticky flags too: DAZ would read the subnormal
    as zero, and numpy's conversions clear the flags."""
    kelmora = package()
    ys = [1.5, float(np.float32(1e-40)), -2.25, float(np.float32(3e-39)), 7.0]
    y = np.array(ys, dtype=np.float32)
    got, after = under_mxcsr(kelmora, state.mxcsr, lambda: kelmora.road(y, window=2))
    assert mxcsr_kept(state.mxcsr, after), f"MXCSR {state.mxcsr:#x} came back as {after:#x}"
    bad = mismatches(model_road(ys, None, 2), got, state.name)
    assert not bad, "\n".join(bad[:20])
