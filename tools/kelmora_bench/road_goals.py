"""The road's goals, measured side by side in one process (package.py prints them first): each
against the fastest numba peer that keeps the package's bits (checked) and against the machine's
bounds measured in the same run."""
import math
import os
import signal
import statistics
import threading
import time

import numpy as np

import kelmora
from kelmora_bench.machine import cpu_model
from kelmora_bench.timing import median_times, ratios, run_times, same_bits

SYMBOLS, ROWS_EACH, WINDOW = 2_000, 5_000, 100
WINDOWS = (5, 20, 100, 1000)


def add_bound_ns(window: int) -> float:
    """ns a row for a window road's 2 * window adds at 8 lanes, at the add throughput measured now
    (12 independent chains in registers; the widest lanes this CPU has, 8 needing AVX-512F)."""
    from kelmora import _kelmora
    lanes = max(w for w in (2, 4, 8) if _try_lanes(w))
    steps = 20_000_000
    seconds = min(_kelmora.add_seconds(lanes, steps) for _ in range(3))
    per_add = seconds / (steps * 12) / lanes  # one double's add
    return 2 * window * per_add * 1e9


def _try_lanes(w: int) -> bool:
    from kelmora import _kelmora
    try:
        _kelmora.set_lanes(w)
        return True
    except ValueError:
        return False
    finally:
        _kelmora.set_lanes(0)


def road_goals(rows: int, rounds: int) -> list:
    """Each road goal against its peer, the numba peers' bits checked against the package's."""
    from kelmora_bench import numba_peers as nb

    rng = np.random.default_rng(7)
    y = 100 + np.cumsum(rng.normal(0, 0.5, rows))
    out = np.empty((9, rows))
    mine = np.empty((9, rows))
    rows_out = []

    def check(f, window, what):
        block, row, x = nb.outputs(rows)
        f(y, window, block, row, x)
        got = kelmora.road(y, window=window or None, threads=1, out=mine)
        assert same_bits(block, mine) and same_bits(row, got["row"]) and same_bits(x, got["x"]), f"{what}: bits differ"

    fill = lambda: nb.fill(y, out, *nb.outputs(rows)[1:])  # noqa: E731
    for window in WINDOWS:
        check(nb.road_blocked, window, "numba blocked")
        check(nb.road_eight, window, "numba eight")
        t = run_times({
            "ours": lambda: kelmora.road(y, window=window, threads=1, out=out),
            "blocked": lambda: nb.road_blocked(y, window, out, *nb.outputs(rows)[1:]),
            "eight": lambda: nb.road_eight(y, window, out, *nb.outputs(rows)[1:]),
            "fill": fill,
        }, rounds)
        peer = "blocked" if statistics.median(t["blocked"]) < statistics.median(t["eight"]) else "eight"
        bound = add_bound_ns(window)
        ours_ns = [v / rows * 1e9 for v in t["ours"]]
        fill_ns = statistics.median(t["fill"]) / rows * 1e9
        rows_out.append((f"window road, {rows:,} rows, window {window}, out=", f"numba {peer} (fastest numba)",
                         statistics.median(t["ours"]) / rows * 1e9, statistics.median(t[peer]) / rows * 1e9,
                         *ratios(t, "ours", peer), "<= 1.0"))
        rows_out.append((f"window road, window {window}: against the bound", f"max(add bound {bound:.2f}, "
                         f"fill {fill_ns:.2f}) ns/row", statistics.median(ours_ns), max(bound, fill_ns),
                         min(ours_ns) / max(bound, fill_ns), statistics.median(ours_ns) / max(bound, fill_ns),
                         "<= 3"))
    check(nb.road_rows, 0, "numba rows")
    t = run_times({
        "ours": lambda: kelmora.road(y, threads=1, out=out),
        "numba": lambda: nb.road_rows(y, 0, out, *nb.outputs(rows)[1:]),
        "fill": fill,
        "fresh": lambda: kelmora.road(y, threads=1),
    }, rounds)
    per = {k: statistics.median(v) / rows * 1e9 for k, v in t.items()}
    rows_out.append((f"cumulative road, {rows:,} rows, out=", "numba row by row", per["ours"], per["numba"],
                     *ratios(t, "ours", "numba"), "<= 1.1"))
    rows_out.append(("cumulative road, out=: against the memory bound", "fill of (9, N), row, x + read of y",
                     per["ours"], per["fill"], *ratios(t, "ours", "fill"), "<= 1.3"))
    rows_out.append(("cumulative road, fresh allocation", "the same with out=", per["fresh"], per["ours"],
                     *ratios(t, "fresh", "ours"), "(reported)"))
    return rows_out


def many_series(rounds: int, keys: int = SYMBOLS, dates: int = 500, width: int = 50) -> list:
    """A date-ordered panel (keys repeating in one order, row after row) against one series of
    the same length; threads=8 against 1; a 2-D y against the 1-D road of as many elements."""
    import pandas as pd

    rng = np.random.default_rng(8)
    rows = keys * dates
    y = 100 + np.cumsum(rng.normal(0, 0.5, rows))
    by = pd.Categorical.from_codes(np.tile(np.arange(keys), dates), [f"S{k:04d}" for k in range(keys)])
    block = y.reshape(rows // width, width)
    out = []
    for window in (None, WINDOW):
        t = run_times({
            "one": lambda: kelmora.road(y, window=window, threads=1),
            "panel 1": lambda: kelmora.road(y, window=window, by=by, threads=1),
            "panel 8": lambda: kelmora.road(y, window=window, by=by, threads=8),
            "2-D": lambda: kelmora.road(block, window=window, threads=1),
        }, rounds)
        per = {k: statistics.median(v) / rows * 1e9 for k, v in t.items()}
        what = "cumulative" if window is None else f"window {window}"
        out.append((f"road(by=), {keys:,} keys x {dates} dates, date-ordered, threads=1, {what}",
                    "one series of the same length", per["panel 1"], per["one"], *ratios(t, "panel 1", "one"),
                    "<= 1.5"))
        speedups = [a / b for a, b in zip(t["panel 1"], t["panel 8"])]
        out.append((f"road(by=) threads=8 speedup over threads=1, {what}", "threads=1", per["panel 8"],
                    per["panel 1"], min(speedups), statistics.median(speedups), ">= 5 (speedup)"))
        out.append((f"2-D y ({rows // width:,} x {width}), per element, {what}", "the 1-D road of as many rows",
                    per["2-D"], per["one"], *ratios(t, "2-D", "one"), "<= 1.5"))
    return out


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


def goals(rows: int, rounds: int, ufunc_rows: int, quick: bool = False):
    from kelmora_bench.ufunc_goals import ufunc_goals

    load = os.getloadavg()
    table = road_goals(rows, rounds) + many_series(rounds) + ufunc_goals(ufunc_rows, rounds)
    others = [] if quick else on_dask(rounds) + ctrl_c() + python_thread()
    print(f"{cpu_model()}, {os.cpu_count()} CPUs, load average {load[0]:.1f} before and "
          f"{os.getloadavg()[0]:.1f} after ({'idle' if max(load[0], os.getloadavg()[0]) < 1.5 else 'loaded'}); "
          f"{rounds} runs, each with every contender once, side by side; ratios: min and median over the runs")
    print("\n| goal | peer or bound | kelmora ns | peer ns | ratio min | ratio median | target |")
    print("|---|---|---:|---:|---:|---:|---|")
    for what, peer, ours, theirs, low, mid, target in table:
        print(f"| {what} | {peer} | {ours:.2f} | {theirs:.2f} | {low:.2f} | {mid:.2f} | {target} |")
    if others:
        print("\n| goal | target | kelmora | peer | ratio | met |\n|---|---|---:|---:|---:|---|")
    for what, target, ours, theirs, ratio, met in others:
        if theirs is None:
            print(f"| {what} | {target} | {ours:.3f} s | | | {'yes' if met else 'NO'} |")
        elif "thread" in what and "Python" in what:
            print(f"| {what} | {target} | {ours:,.0f}/s | {theirs:,.0f}/s idle | {ratio:.0%} | {'yes' if met else 'NO'} |")
        else:
            print(f"| {what} | {target} | {ours * 1e3:.1f} ms | {theirs * 1e3:.1f} ms | {ratio:.2f} | "
                  f"{'yes' if met else 'NO'} |")
