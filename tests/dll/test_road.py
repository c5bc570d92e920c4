"""kelmora.road gives, column by column and bit for bit, the road of the fit through the DLLs:
the x64 edition on the real host, the win32 edition in the emulator (and on the real Win32 host
where one runs), cumulative and with a window, on the sample series and on random series.

The random series run in seconds here. KELMORA_ROAD_ROWS=100000 runs test_road_at_scale on a
100k-row series as well (minutes through today's hosts, one call per round trip on the chain of
sums)."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from helpers import ROOT
from host_road import COLUMNS, host_road
from kelmora_call.fit import read_series
import kelmora_tables as tables
from kelmora_judge import compare
from native import PACKAGE, package

SERIES = ROOT / "examples" / "series.csv"


def random_series(rows: int, seed: int) -> list[tuple[int, float]]:
    """A price-like walk with gaps in x, x beyond the exact 32-bit square, and a zero y."""
    rng = np.random.default_rng(seed)
    y = np.round(100 + np.cumsum(rng.normal(0, 0.7, rows)), 2)
    y[rows // 3] = 0.0
    x = np.cumsum(rng.integers(1, 400, rows)) + 40000
    return list(zip(x.tolist(), y.tolist()))


def differences(rows, window, got) -> list[str]:
    kelmora = package()
    road = kelmora.road(np.array([y for _, y in rows]), np.array([x for x, _ in rows]), window)
    out = []
    for column in COLUMNS:
        for i, (want, have) in enumerate(zip(got[column], road[column].tolist())):
            if not compare.same(want, have):
                out.append(f"row {i + 1} {column}: DLL {compare.show(want)}, road {compare.show(have)}")
    return out


@pytest.mark.parametrize("window", [None, 1, 5], ids=["cumulative", "window1", "window5"])
@pytest.mark.parametrize("series", ["series.csv", "random"])
def test_road_is_the_dll_road(dlls, series, window):
    rows = read_series(str(SERIES)) if series == "series.csv" else random_series(600, seed=22)
    bad = differences(rows, window, host_road(dlls["kelmora_exit"], rows, window))
    assert not bad, "\n".join(bad[:20])


@pytest.mark.skipif(not os.environ.get("KELMORA_ROAD_ROWS"), reason="set KELMORA_ROAD_ROWS=100000 to run")
@pytest.mark.parametrize("window", [None, 100], ids=["cumulative", "window100"])
def test_road_at_scale(dlls, window):
    rows = random_series(int(os.environ["KELMORA_ROAD_ROWS"]), seed=100)
    bad = differences(rows, window, host_road(dlls["kelmora_exit"], rows, window))
    assert not bad, "\n".join(bad[:20])


def test_the_docs_python_example_prints_the_dlls_value(dlls):
    """The guide's example runs and prints x_ch of the sample series' last row, the DLL's value,
    which it and the README name."""
    package()  # built
    block = re.search(r"```python\n(.*?)```", (ROOT / "docs" / "guide.md.in").read_text(), re.S)[1]
    run = subprocess.run([sys.executable, "-c", block], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(PACKAGE)})
    assert run.returncode == 0, run.stderr
    want = host_road(dlls["kelmora_exit"], read_series(str(SERIES)))["x_ch"][-1]
    assert run.stdout == f"{want!r}\n"
    assert f"# {want!r}, what x_ch of kelmora_exit.dll gives" in block
    assert f"\n{want!r}\n```" in (ROOT / "README.md").read_text()
