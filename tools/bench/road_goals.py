"""The road's goals, measured side by side in one process (package.py prints them first)."""
import math
import os
import signal
import statistics
import threading
import time

import numpy as np

import kelmora
from machine import cpu_model

SYMBOLS, ROWS_EACH, WINDOW = 2_000, 5_000, 100


def numba_road():
    """The road in a numba @njit loop: the package's columns in its order, into out (9, N)."""
    import numba

    @numba.njit(cache=False)
    def road(y, x, window, out):
        lead = math.nan
        sy = sxy = sx = sxx = 0.0
        for i in range(len(y)):
            if window > 0:
                first = i + 1 - window if i + 1 > window else 0
                sy = sxy = sx = sxx = 0.0
                for k in range(first, i + 1):
                    at = float(k - first + 1)
                    sy = sy + y[k]
                    sxy = at * y[k] + sxy
                    sx = at + sx
                    sxx = at * at + sxx
                n = float(i + 1 - first)
            else:
                at = float(x[i])
                sy = sy + y[i]
                sxy = at * y[i] + sxy
                sx = at + sx
                sxx = at * at + sxx
                n = float(i + 1)
            c = n * sxx - sx * sx
            if c == 0.0:
                b = bb = yc = xc = lead
            else:
                b = -((n * sxy - sy * sx) / c)
                bb = -b
                yc = (sy - sx * bb) / n
                xc = n * bb + yc
            out[0, i], out[1, i], out[2, i], out[3, i], out[4, i] = sy, sxy, sx, sxx, c
            out[5, i], out[6, i], out[7, i], out[8, i] = b, bb, yc, xc
    return road


def same_bits(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    nan = np.isnan(a)
    return bool((nan == np.isnan(b)).all() and (a[~nan].view(np.int64) == b[~nan].view(np.int64)).all())


def median_times(contenders: dict, rounds: int) -> dict:
    """Each contender's median over rounds, after one untimed call each (memory the process has
    not touched yet can cost far more on a virtual machine the first time)."""
    for f in contenders.values():
        f()
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, f in contenders.items():
            t = time.perf_counter()
            f()
            times[name].append(time.perf_counter() - t)
    return {name: statistics.median(t) for name, t in times.items()}


def against_numba(rows: int, rounds: int) -> list:
    rng = np.random.default_rng(7)
    y = 100 + np.cumsum(rng.normal(0, 0.5, rows))
    x = np.arange(1, rows + 1, dtype=np.int32)
    road = numba_road()
    out = []
    for window in (0, WINDOW):
        def theirs():
            block = np.empty((9, rows))
            road(y, x, window, block)
            return block

        def ours():
            return kelmora.road(y, None if window else x, window or None, threads=1)

        mine, block = ours(), theirs()
        assert all(same_bits(mine[c], block[k]) for k, c in enumerate(kelmora._road.SUMS)), "numba's bits differ"
        t = median_times({"ours": ours, "theirs": theirs}, rounds)
        what = f"road, {rows:,} rows, " + (f"window {window}" if window else "cumulative")
        out.append((what, "<= 1.2x numba", t["ours"], t["theirs"], t["ours"] / t["theirs"], t["ours"] / t["theirs"] <= 1.2))
    return out


def many_series(rounds: int) -> list:
    import pandas as pd

    rng = np.random.default_rng(8)
    rows = SYMBOLS * ROWS_EACH
    y = 100 + np.cumsum(rng.normal(0, 0.5, rows))
    keys = pd.Categorical.from_codes(np.repeat(np.arange(SYMBOLS), ROWS_EACH), [f"S{k:04d}" for k in range(SYMBOLS)])
    split = [y[k * ROWS_EACH:(k + 1) * ROWS_EACH].copy() for k in range(SYMBOLS)]
    t = median_times({
        "1": lambda: kelmora.road(y, window=WINDOW, by=keys, threads=1),
        "8": lambda: kelmora.road(y, window=WINDOW, by=keys, threads=8),
        "split": lambda: [kelmora.road(s, window=WINDOW, threads=1) for s in split],
    }, rounds)
    what = f"road(by=...), {SYMBOLS:,} keys x {ROWS_EACH:,} rows, window {WINDOW}"
    return [(f"{what}: threads=8 / threads=1", ">= 5x faster", t["8"], t["1"], t["1"] / t["8"], t["1"] / t["8"] >= 5),
            (f"{what}: threads=1 / per-key calls", "<= 1.3x", t["1"], t["split"], t["1"] / t["split"],
             t["1"] / t["split"] <= 1.3)]


def on_dask(rounds: int) -> list:
    import dask.dataframe as dd
    import distributed
    import pandas as pd

    import kelmora.dask

    rng = np.random.default_rng(9)
    rows = SYMBOLS * ROWS_EACH
    frame = pd.DataFrame({"symbol": np.repeat([f"S{k:04d}" for k in range(SYMBOLS)], ROWS_EACH),
                          "close": 100 + np.cumsum(rng.normal(0, 0.5, rows))})
    ddf = dd.from_pandas(frame, npartitions=16, sort=False)  # 125 whole keys in each partition
    times = {}
    for workers in (1, 4):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            persisted = client.persist(ddf)
            distributed.wait(persisted)
            runs = []
            distributed.wait(client.persist(kelmora.dask.road(persisted, "close", by="symbol", window=WINDOW)))
            for _ in range(rounds):
                t = time.perf_counter()
                result = client.persist(kelmora.dask.road(persisted, "close", by="symbol", window=WINDOW))
                distributed.wait(result)
                runs.append(time.perf_counter() - t)
                del result
            times[workers] = statistics.median(runs)
    what = f"kelmora.dask.road, key-partitioned persisted frame, {rows:,} rows, window {WINDOW}: 4 workers / 1"
    return [(what, ">= 2.5x faster", times[4], times[1], times[1] / times[4], times[1] / times[4] >= 2.5)]


def ctrl_c(rows: int = 50_000_000) -> list:
    """Seconds from SIGINT to KeyboardInterrupt in the main thread during a cumulative road."""
    y = np.linspace(1.0, 2.0, rows)
    latencies = []
    for _ in range(3):
        sent = []

        def interrupt():
            time.sleep(0.3)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            kelmora.road(y, threads=1)
            latencies.append(math.inf)  # finished first: no figure
        except KeyboardInterrupt:
            latencies.append(time.perf_counter() - sent[0])
    worst = max(latencies)
    return [(f"Ctrl-C during a {rows // 1_000_000}M-row road (worst of 3)", "<= 0.5 s", worst, None, None, worst <= 0.5)]


def python_thread(rows: int = 5_000_000) -> list:
    """A pure-Python thread's count rate while road(window=100) runs, against its idle rate."""
    y = 100 + np.cumsum(np.random.default_rng(3).normal(0, 0.5, rows))
    stop = threading.Event()

    def rate(seconds_of=None):
        counts = []

        def count():
            n = 0
            while not stop.is_set():
                n += 1
            counts.append(n)
        stop.clear()
        worker = threading.Thread(target=count)
        t = time.perf_counter()
        worker.start()
        if seconds_of is None:
            time.sleep(0.5)
        else:
            seconds_of()
        stop.set()
        worker.join()
        return counts[0] / (time.perf_counter() - t)
    idle = rate()
    busy = rate(lambda: kelmora.road(y, window=WINDOW, threads=1))
    return [(f"Python thread while road(window={WINDOW}) runs on {rows:,} rows", ">= 50% of idle",
             busy, idle, busy / idle, busy / idle >= 0.5)]


def goals(rows: int, rounds: int):
    load = os.getloadavg()
    rows_out = against_numba(rows, rounds) + many_series(rounds) + on_dask(rounds) + ctrl_c() + python_thread()
    print(f"{cpu_model()}, {os.cpu_count()} CPUs, load average {load[0]:.1f} before and "
          f"{os.getloadavg()[0]:.1f} after; median of {rounds} rounds")
    print("\n| goal | target | kelmora | peer | ratio | met |\n|---|---|---:|---:|---:|---|")
    for what, target, ours, theirs, ratio, met in rows_out:
        if theirs is None:
            print(f"| {what} | {target} | {ours:.3f} s | | | {'yes' if met else 'NO'} |")
        elif "thread" in what and "Python" in what:
            print(f"| {what} | {target} | {ours:,.0f}/s | {theirs:,.0f}/s idle | {ratio:.0%} | {'yes' if met else 'NO'} |")
        else:
            print(f"| {what} | {target} | {ours * 1e3:.1f} ms | {theirs * 1e3:.1f} ms | {ratio:.2f} | "
                  f"{'yes' if met else 'NO'} |")
