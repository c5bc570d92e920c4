"""python3 -m kelmora_bench.package [--rows N] [--ufunc-rows N] [--rounds R] [--goals-only] [--quick]:
the Python package's speed, in one process.

First the goals, each a ratio measured side by side against its peer in R runs (min and median),
the peers' bits checked equal to the package's: the road (window 5, 20, 100 and 1,000, and
cumulative, with out=) against the fastest numba loop that keeps the bits (kelmora_bench/
numba_peers.py: rows side by side for a window) and against the machine's bounds measured in the
same run (8-lane add throughput, a fill of the same memory); many series (a date-ordered panel by
key against one series; 8 threads against 1; a 2-D y against the 1-D road); every export as a
ufunc on contiguous arrays against a numba @vectorize of its formula, and an int argument as
int64 or a Python int against int32 (ufunc_goals.py). Then (unless --quick) kelmora.dask.road on
4 worker processes against 1, Ctrl-C in a long road and a Python thread beside a road; then
(unless --goals-only) kelmora.road and a few exports against numpy's formulas.
numba is used here only, never by the package. Run it from a built tree (it prints the CPU and
the load it saw):
PYTHONPATH=build/native/python:tools:model:codegen /usr/bin/python3 -m kelmora_bench.package
"""
import argparse
import platform
import statistics
import time

import numpy as np

import kelmora
from kelmora import exit as ex
from kelmora_bench.machine import cpu_model
from kelmora_bench.road_goals import goals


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
    parser.add_argument("--ufunc-rows", type=int, default=2_000_000)
    parser.add_argument("--goals-only", action="store_true", help="only the goals")
    parser.add_argument("--quick", action="store_true", help="the goals without dask, Ctrl-C and the thread")
    args = parser.parse_args()
    goals(args.rows, max(3, args.rounds // 3), args.ufunc_rows, args.quick)
    if args.goals_only:
        return
    rng = np.random.default_rng(7)
    n = args.rows
    y = 100 + np.cumsum(rng.normal(0, 0.5, n))
    x = np.arange(1, n + 1, dtype=np.int32)
    s = rng.normal(0, 1e3, n)
    k = rng.integers(1, 1000, n).astype(np.int32)
    nan = np.nan
    # name: (kelmora's call, numpy's formula)
    contenders = {
        "road": (lambda: kelmora.road(y, x, threads=1), lambda: numpy_road(y, x)),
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
    print(f"\n{cpu_model()}, Python {platform.python_version()}, numpy {np.__version__}: "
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
