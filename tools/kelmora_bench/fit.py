"""The figures of `kelmora-call ... fit` at scale, end to end, as a user runs it.

Each run reads a seeded random walk of prices (kelmora_bench/random_walk.py, seed 21) from a CSV
and writes every row to --csv, with the exact check; wall time and the peak memory of the run
(its largest process) are the median of --repeat runs:

  x64 DLL on the real host:   ROWS rows cumulative;  ROWS rows with --window 100;
                              ROWS rows cumulative with --plot (an SVG), and the SVG's size
  win32 DLL in the emulator:  ROWS rows cumulative

--identity instead runs the fit of 100,000 rows of the walk (the table, and --hex) on both
editions and compares the SHA-256 of what it prints with that of the road made one host call at
a time (IDENTITY below, recorded from that road before the hosts ran it themselves).

usage: scripts/bench-fit [--rows N] [--repeat R] [--identity]
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from kelmora_bench import random_walk
from kelmora_bench.machine import cpu_model
import kelmora_editions as editions
from kelmora_editions import ROOT

CALL = ROOT / "scripts" / "kelmora-call"
WORK = ROOT / "build" / "bench-fit"
X64, WIN32 = (editions.named(e).dll("kelmora_exit") for e in ("win64", "win32"))
# SHA-256 of `fit` on the 100,000-row walk through kelmora_exit.dll, as the road made one host call
# at a time printed it (both editions printed the same bytes): the table, and with --hex.
IDENTITY = {"table": "d67f7c3332d8bc93f1f0356daf0b38dbf8b8d1c8faf89519010248698e442df1",
            "--hex": "b0c896e79535777b1c9ab4fd923dab6dc652af0a61d789fb1ec08b9dec4a443a"}


def series(rows: int) -> Path:
    path = WORK / f"walk-{rows}.csv"
    if not path.is_file():
        WORK.mkdir(parents=True, exist_ok=True)
        with open(path, "w") as f:
            random_walk.write(f, rows)
    return path


def timed(args) -> tuple[float, int, bytes]:
    """Wall seconds, peak resident kB of the run's largest process (itself, Wine, the CSV's
    workers: Linux counts the descendants it reaped), and what it printed."""
    out = WORK / "stdout"
    with open(out, "wb") as f:
        start = time.monotonic()
        proc = subprocess.Popen([str(CALL), *map(str, args)], stdout=f, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status):
        sys.exit(f"bench-fit: {' '.join(map(str, args))} failed: {proc.stderr.read().decode().strip()}")
    return seconds, usage.ru_maxrss, out.read_bytes()


def figures(rows: int, repeat: int):
    walk = series(rows)
    csv, svg = WORK / "out.csv", WORK / "out.svg"
    runs = [(f"x64 DLL, real host: {rows:,} rows cumulative", [X64, "fit", walk, "--csv", csv]),
            (f"x64 DLL, real host: {rows:,} rows, --window 100", [X64, "fit", walk, "--window", "100", "--csv", csv]),
            (f"x64 DLL, real host: {rows:,} rows cumulative, --plot", [X64, "fit", walk, "--csv", csv, "--plot", svg]),
            (f"win32 DLL, emulator: {rows:,} rows cumulative", [WIN32, "fit", walk, "--csv", csv])]
    print(f"{cpu_model()}, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at the start: "
          f"median of {repeat} runs, wall time end to end (the CSV read, every row written to --csv, "
          "the exact check)\n")
    print("| run | seconds | peak MB |\n|---|---:|---:|")
    for title, args in runs:
        seconds, peaks = [], []
        for _ in range(repeat):
            s, peak, _ = timed(args)
            seconds.append(s)
            peaks.append(peak)
        print(f"| {title} | {statistics.median(seconds):.1f} | {max(peaks) / 1024:.0f} |", flush=True)
    print(f"\nthe SVG of {rows:,} rows: {svg.stat().st_size / 1e6:.2f} MB; load average {os.getloadavg()[0]:.1f} "
          "at the end")


def identity():
    walk = series(100_000)
    ok = True
    for dll in (X64, WIN32):
        for what, extra in (("table", []), ("--hex", ["--hex"])):
            _, _, out = timed([dll, "fit", walk, *extra])
            digest = hashlib.sha256(out).hexdigest()
            same = digest == IDENTITY[what]
            ok &= same
            print(f"{dll.relative_to(ROOT)} fit (100,000 rows) {what}: {digest} "
                  f"{'the same as' if same else 'DIFFERS from'} the per-call road")
    sys.exit(0 if ok else 1)


def main():
    p = argparse.ArgumentParser(prog="scripts/bench-fit", description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--identity", action="store_true")
    a = p.parse_args()
    identity() if a.identity else figures(a.rows, a.repeat)


if __name__ == "__main__":
    main()
