"""exports.py [--rounds R] [--rows N]: the package's exports as ufuncs, against numpy, side by side.

- A scalar call: kelmora.exit.b_ch on Python numbers (its int argument a Python int, so through
  the checked loop) and on numpy scalars of the table's types (the table's own loop), against
  np.add(1.0, 2.0); the median of R rounds of 20,000 calls each, the contenders interleaved.
- Memory: kelmora.exit.x_ch over ten zero-stride arguments of N elements (np.broadcast_to of one
  value each), in a fresh process: the high-water RSS (getrusage) the call adds, against the
  result's size, and the result's bits checked against plain Python arithmetic on one element.
Run it from a built tree: PYTHONPATH=build/native/python /usr/bin/python3 tools/bench/exports.py
"""
import argparse
import json
import platform
import statistics
import subprocess
import sys
import time
import timeit

import numpy as np

import kelmora
from kelmora import exit as ex
from machine import cpu_model

CALLS = 20_000

MEMORY = """
import json, resource, sys
import numpy as np
from kelmora import exit as ex
n = int(sys.argv[1])
d = lambda v: np.broadcast_to(np.float64(v), (n,))
args = [d(np.nan), d(1.0), d(2.0), d(3.0), d(4.0), d(5.0), np.broadcast_to(np.int32(10), (n,)), d(6.0), d(0.25), d(1.5)]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = ex.x_ch(*args)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"added": (after - before) * 1024, "result": out.nbytes, "shape": out.shape,
                  "first": out[0].item(), "last": out[-1].item()}))
"""


def per_call_ns(f, rounds: int) -> list[float]:
    return [timeit.timeit(f, number=CALLS) / CALLS * 1e9 for _ in range(rounds)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--rows", type=int, default=50_000_000)
    args = parser.parse_args()
    nan = float("nan")
    typed = (np.float64(nan), np.float64(1.0), np.float64(2.0), np.float64(3.0), np.float64(4.0),
             np.float64(5.0), np.int32(10), np.float64(6.0))
    contenders = {
        "np.add(1.0, 2.0)": lambda: np.add(1.0, 2.0),
        "exit.b_ch, Python numbers": lambda: ex.b_ch(nan, 1.0, 2.0, 3.0, 4.0, 5.0, 10, 6.0),
        "exit.b_ch, numpy scalars of its types": lambda: ex.b_ch(*typed),
    }
    times = {name: [] for name in contenders}
    for _ in range(args.rounds):
        for name, f in contenders.items():
            times[name] += per_call_ns(f, 1)
    floor = statistics.median(times["np.add(1.0, 2.0)"])

    started = time.perf_counter()
    run = subprocess.run([sys.executable, "-c", MEMORY, str(args.rows)], capture_output=True, text=True, check=True)
    memory = json.loads(run.stdout)
    seconds = time.perf_counter() - started
    # x_ch(lead, ..., n=10, denom=6, slope=0.25, intercept=1.5) = n * slope + intercept
    assert memory["first"] == memory["last"] == 10 * 0.25 + 1.5, memory

    print(f"{cpu_model()}, Python {platform.python_version()}, numpy {np.__version__}, "
          f"kelmora {kelmora.__version__}: median of {args.rounds} rounds of {CALLS:,} calls")
    print("\n| scalar call | ns a call | / np.add |\n|---|---:|---:|")
    for name, t in times.items():
        print(f"| {name} | {statistics.median(t):.0f} | {statistics.median(t) / floor:.2f} |")
    print(f"\n| ten zero-stride arguments, {args.rows:,} elements | MB |\n|---|---:|")
    print(f"| result (float64) | {memory['result'] / 1e6:.0f} |")
    print(f"| high-water RSS added by the call | {memory['added'] / 1e6:.0f} "
          f"({memory['added'] / memory['result']:.2f}x the result) |")
    print(f"\n(the memory run took {seconds:.1f} s, the process's start included)")


if __name__ == "__main__":
    main()
