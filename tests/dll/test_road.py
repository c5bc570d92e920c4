"""kelmora.road gives, column by column and bit for bit, the road of `kelmora-call fit` through
the DLLs, as the hosts run it (kelmora_call/road.py defines it): the x64 edition on the real host,
the win32 edition in the emulator (and on the real Win32 host where one runs), cumulative and with
a window, on the sample series, on a short random series and on one long enough to cross the
hosts' chunk edges."""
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
from kelmora_judge import compare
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
        want = got[:, road.COLUMNS.index(column)]
        for i, (a, b) in enumerate(zip(want.tolist(), mine[column].tolist())):
            if not compare.same(a, b):
                out.append(f"row {i + 1} {column}: DLL {compare.show(a)}, road {compare.show(b)}")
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
