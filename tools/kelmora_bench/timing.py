"""Timing side by side: contenders interleaved within each run, and the ratios of their times."""
import statistics
import time

import numpy as np


def same_bits(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def median_times(contenders: dict, rounds: int) -> dict:
    """Each contender's median over rounds, after one untimed call each (memory the process has
    not touched yet can cost far more on a virtual machine the first time)."""
    return {name: statistics.median(t) for name, t in run_times(contenders, rounds).items()}


def run_times(contenders: dict, rounds: int) -> dict:
    """Each contender's time in each of `rounds` runs, the contenders interleaved within a run."""
    for f in contenders.values():
        f()
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, f in contenders.items():
            t = time.perf_counter()
            f()
            times[name].append(time.perf_counter() - t)
    return times


def ratios(times: dict, ours: str, theirs: str) -> tuple[float, float]:
    """min and median over the runs of ours / theirs, each run's pair measured side by side."""
    r = [a / b for a, b in zip(times[ours], times[theirs])]
    return min(r), statistics.median(r)
