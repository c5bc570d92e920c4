"""python3 -m kelmora_bench.package [--rows N] [--rounds R]: the Python package's speed against numpy, in one process.

Each figure is the median wall time of R rounds, the contenders interleaved within a round:
kelmora.road over N rows against numpy's cumulative road (cumsum and elementwise arithmetic,
the same bits, checked here), road(window=100) alone, and exports over arrays of N elements
against numpy's elementwise formula for each (the same bits, checked). Run it from a built tree:
PYTHONPATH=build/native/python:tools /usr/bin/python3 -m kelmora_bench.package
"""
import argparse
import platform
import statistics
import time

import numpy as np

import kelmora
from kelmora import exit as ex
from kelmora_bench.machine import cpu_model


def numpy_road(y, x):
    """The cumulative road in numpy: cumsum adds in order, so every sum is the DLL's."""
    xf = x.astype(np.float64)
    n = np.arange(1, len(y) + 1, dtype=np.float64)
    sy, sxy, sx, sxx = np.cumsum(y), np.cumsum(xf * y), np.cumsum(xf), np.cumsum(xf * xf)
    c = n * sxx - sx * sx
    with np.errstate(divide="ignore", invalid="ignore"):
        b = np.where(c == 0, np.nan, -((n * sxy - sy * sx) / c))
        bb = np.where(c == 0, np.nan, -b)
        yc = np.where(c == 0, np.nan, (sy - sx * bb) / n)
        xc = np.where(c == 0, np.nan, n * bb + yc)
    return {"sum_y": sy, "sum_xy": sxy, "sum_x": sx, "sum_xx": sxx, "c_ch": c, "b_ch": b, "bb_ch": bb,
            "y_ch": yc, "x_ch": xc}


def same_bits(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    nan = np.isnan(a)
    return bool((nan == np.isnan(b)).all() and (a[~nan].view(np.int64) == b[~nan].view(np.int64)).all())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    n = args.rows
    y = 100 + np.cumsum(rng.normal(0, 0.5, n))
    x = np.arange(1, n + 1, dtype=np.int32)
    s = rng.normal(0, 1e3, n)
    k = rng.integers(1, 1000, n).astype(np.int32)
    nan = np.nan
    # name: (kelmora's call, numpy's formula)
    contenders = {
        "road": (lambda: kelmora.road(y, x), lambda: numpy_road(y, x)),
        "road(window=100)": (lambda: kelmora.road(y, window=100), None),
        "SUMxy_ch": (lambda: ex.SUMxy_ch(nan, 0.0, s, 0.0, 0.0, 0.0, y, k), lambda: k * y + s),
        "c_ch": (lambda: ex.c_ch(nan, 0.0, 0.0, s, y, 0.0, k), lambda: k * y - s * s),
        "x_ch": (lambda: ex.x_ch(nan, 0.0, 0.0, 0.0, 0.0, 0.0, k, s, y, s),
                 lambda: np.where(s == 0, nan, k * y + s)),
    }
    for name, (ours, theirs) in contenders.items():
        if theirs is not None:
            a, b = ours(), theirs()
            pairs = [(a[c], b[c]) for c in b] if isinstance(b, dict) else [(a, b)]
            assert all(same_bits(p, q) for p, q in pairs), f"{name}: numpy's bits differ"
    times = {name: ([], []) for name in contenders}
    for _ in range(args.rounds):
        for name, (ours, theirs) in contenders.items():
            for f, out in ((ours, times[name][0]), (theirs, times[name][1])):
                if f is not None:
                    t = time.perf_counter()
                    f()
                    out.append(time.perf_counter() - t)
    print(f"{cpu_model()}, Python {platform.python_version()}, numpy {np.__version__}: "
          f"median of {args.rounds} rounds, {n:,} rows or elements")
    print("\n| what | kelmora ms | numpy ms | kelmora / numpy |\n|---|---:|---:|---:|")
    for name, (ours, theirs) in times.items():
        a = statistics.median(ours) * 1e3
        if theirs:
            b = statistics.median(theirs) * 1e3
            print(f"| {name} | {a:.1f} | {b:.1f} | {a / b:.2f} |")
        else:
            print(f"| {name} | {a:.1f} | | |")


if __name__ == "__main__":
    main()
