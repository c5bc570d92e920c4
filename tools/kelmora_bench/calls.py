"""Time per call of every export on this CPU, for each edition that runs here.

Real time: tools/kelmora_bench/native/bench.c, a Windows program of the edition's own kind run under Wine,
loads side by side in one process the shipped DLLs (build/EDITION), the same sources built
plainly (build/EDITION-baseline: -O2, no guard, no link-time inlining) and a floor (stub DLLs
with every export name that only hand `lead` back). It times every export with
QueryPerformanceCounter in a latency loop (each result feeds the arguments of the next call) and
in independent calls (throughput), in the default MXCSR and under round-up, where the guard has
to load 0x1F80 and restore the caller's word; the builds interleave within each round and the
medians of the rounds are shown. Then it checks the shipped DLLs for real: edge arguments under
MXCSR states with every exception unmasked, flush modes and each rounding mode must give the
default state's bits, no trap, and the caller's control bits back.

The x64 edition runs under 64-bit Wine on every x86-64 machine. The win32 edition needs a
kernel that runs 32-bit programs; where it cannot (the kernel refuses a 32-bit program, or KELMORA_NO_WIN32=1
pretends so), the script says so and shows, for win32, the instructions each export executes
in the emulator instead: exact and repeatable, but blind to what an instruction costs (an
ldmxcsr counts as one). The win32 table carries those counts as its last column.

usage: scripts/bench [--no-build] [--calls N] [--rounds R] [--edition win32|win64]
"""
import argparse
import subprocess
import sys
from pathlib import Path

import kelmora_editions as editions
from kelmora_bench.machine import cpu_model
from kelmora_editions import ROOT
from kelmora_hosts import wine
import kelmora_tables as tables
from kelmora_hosts.emulator import Dll

SUMS = dict(lead=0.0, sum_y=12.0, sum_xy=28.0, sum_x=6.0, sum_xx=14.0, sum_yy=0.0, y=8.0, x=4,
            n=3, denom=6.0, slope=2.0, intercept=0.0)
# Typical arguments: a non-zero denominator, an in-band level, side 1.
TYPICAL = dict(SUMS, level=0.2, mag_hi=5.0, mag_mid=3.0, mag_lo=1.0, dir=1.0, value=0.5, bound=0.3, side=1)
EDITIONS = tuple(e.name for e in reversed(editions.EDITIONS))  # the x64 one first: it runs on every machine
DEFAULT, ROUND_UP = 0x1F80, 0x5F80


def builds(edition):
    return {"floor": ROOT / f"build/{edition}/bench/floor", "baseline": ROOT / f"build/{edition}-baseline/dist",
            "shipped": ROOT / f"build/{edition}/dist"}


def build(chosen):
    for edition in chosen:
        for preset, options in ((edition, ["-DKELMORA_TEST_TOOLS=ON"]), (f"{edition}-baseline", [])):
            subprocess.run(["cmake", "--preset", preset, *options], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", "--preset", preset], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def instruction_counts():
    """{(library, export): (baseline, shipped)} of the win32 edition for the typical arguments,
    in the emulator."""
    folders = builds("win32")
    dlls = {(name, lib): Dll(folders[name] / f"{lib}.dll", count_instructions=True)
            for name in ("baseline", "shipped") for lib in tables.libraries()}
    out = {}
    for e in tables.read_exports():
        values = [TYPICAL[n] for n in e.arg_names]
        out[e.library, e.name] = tuple(
            dlls[name, e.library].call(e.name, e.arg_types, values, e.result).instructions
            for name in ("baseline", "shipped"))
    return out


def windows_path(p: Path) -> str:
    return "Z:" + str(p.resolve()).replace("/", "\\")


def run_bench(edition, *options, only=None):
    command = [editions.named(edition).wine_loader, str(ROOT / f"build/{edition}/bench/bench.exe"), *options]
    for name, folder in builds(edition).items():
        if only in (None, name):
            command += ["--dll", f"{name}={windows_path(folder)}"]
    command += [f"{k}={v!r}" for k, v in TYPICAL.items()]
    return subprocess.run(command, env=wine.environment(), capture_output=True, text=True, timeout=1800)


# Timed columns: (title, mode, MXCSR, builds); shipped is shown over each of the other builds.
COLUMNS = [("default MXCSR, latency", "lat", DEFAULT, ("floor", "baseline", "shipped")),
           ("default MXCSR, throughput", "thr", DEFAULT, ("floor", "baseline", "shipped")),
           ("round-up MXCSR (guard loads and restores), latency", "lat", ROUND_UP, ("baseline", "shipped")),
           ("round-up MXCSR (guard loads and restores), throughput", "thr", ROUND_UP, ("baseline", "shipped"))]


def cells(times):
    """ns of each build, then shipped over baseline and over the floor where timed."""
    shipped = times["shipped"]
    out = [" / ".join(f"{times[b]:.1f}" for b in times), f"{shipped / times['baseline']:.2f}"]
    return out + ([f"{shipped / times['floor']:.2f}"] if "floor" in times else [])


def instructions_only(exports, counts):
    print("| library | export | baseline insns | shipped insns | shipped / baseline |")
    print("|---|---|---:|---:|---:|")
    for e in exports:
        b, s = counts[e.library, e.name]
        print(f"| {e.library} | {e.name} | {b} | {s} | {s / b:.2f} |")
    b, s = (sum(c[k] for c in counts.values()) for k in (0, 1))
    print(f"| all | {len(exports)} exports | {b} | {s} | {s / b:.2f} |\n")


def timed_table(edition, exports, opts, counts=None):
    """Runs bench.exe for the edition and prints its table and summary; False if it failed."""
    timed = run_bench(edition, "--calls", str(opts.calls), "--rounds", str(opts.rounds))
    if timed.returncode != 0:
        print(f"bench.exe ({edition}) failed ({timed.returncode}):\n{timed.stdout}{timed.stderr}")
        return False
    ns = {}  # (mode, MXCSR, library, export, build) -> median ns per call
    for line in timed.stdout.splitlines():
        f = line.split("\t")
        if f[0] == "time":
            ns[f[1], int(f[2], 16), f[3], f[4], f[5]] = float(f[6])

    heads = [f"{'round-up ' if state != DEFAULT else ''}{mode} ns {' / '.join(names)} | ÷ baseline"
             + (" | ÷ floor" if "floor" in names else "") for _, mode, state, names in COLUMNS]
    insns = " | insns baseline / shipped" if counts else ""
    print(f"| library | export | {' | '.join(heads)}{insns} |")
    print("|---|---|" + "---:|" * (sum(h.count("|") + 1 for h in heads) + bool(counts)))
    totals = {c: dict.fromkeys(c[3], 0.0) for c in COLUMNS}
    worst = dict.fromkeys(COLUMNS, (0.0, ""))
    unguarded_worst = (0.0, "")  # throughput over the floor of the exports that do not round
    for e in exports:
        row = []
        for c in COLUMNS:
            times = {b: ns[c[1], c[2], e.library, e.name, b] for b in c[3]}
            for b, t in times.items():
                totals[c][b] += t
            worst[c] = max(worst[c], (times["shipped"] / times["baseline"], f"{e.library}:{e.name}"))
            if c is COLUMNS[1] and not e.rounds:
                unguarded_worst = max(unguarded_worst, (times["shipped"] / times["floor"], f"{e.library}:{e.name}"))
            row += cells(times)
        extra = f" | {' / '.join(map(str, counts[e.library, e.name]))}" if counts else ""
        print(f"| {e.library} | {e.name} | {' | '.join(row)}{extra} |")
    row = [x for c in COLUMNS for x in cells(totals[c])]
    extra = " | {} / {}".format(*(sum(c[k] for c in counts.values()) for k in (0, 1))) if counts else ""
    print(f"| all | {len(exports)} exports | {' | '.join(row)}{extra} |\n")
    for c in COLUMNS:
        r, where = worst[c]
        print(f"{c[0]}: shipped {totals[c]['shipped'] / totals[c]['baseline']:.2f} x baseline overall, "
              f"worst export {where} {r:.2f} x")
    r, where = unguarded_worst
    print(f"default MXCSR, throughput of the exports that do not round (no guard): worst {where} {r:.2f} x the floor")
    if counts:
        b, s = (sum(c[k] for c in counts.values()) for k in (0, 1))
        print(f"emulator instructions: shipped {s / b:.2f} x baseline overall")
    return True


def real_check(edition):
    checked = run_bench(edition, "--check", only="shipped")
    summary = [line.split("\t") for line in checked.stdout.splitlines() if line.startswith("check\t")]
    if checked.returncode != 0 or not summary:
        print(f"real check FAILED ({checked.returncode}):\n{checked.stdout}{checked.stderr}")
        return False
    calls, states, _, own = summary[0][1:]
    print(f"real check: {calls} calls of the shipped exports with edge arguments under {states} MXCSR states "
          f"(every exception unmasked, flush modes, each rounding mode): the default state's bits, no trap, "
          f"control bits back; {own} calls on the direct path left a flag of their own raised")
    return True


def main():
    parser = argparse.ArgumentParser(prog="scripts/bench",
                                     description="time per call of every export, for each edition that runs here")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--calls", type=int, default=200_000, help="calls per round (default 200000)")
    parser.add_argument("--rounds", type=int, default=21, help="interleaved rounds, odd (default 21)")
    parser.add_argument("--edition", choices=EDITIONS, help="one edition only (default: both)")
    opts = parser.parse_args()
    chosen = [opts.edition] if opts.edition else list(EDITIONS)
    if not opts.no_build:
        build(chosen)
    exports = tables.read_exports()
    # The 32-bit loader cannot even say its version where 32-bit programs do not run.
    wine_version = subprocess.run([editions.named("win64").wine_loader, "--version"], capture_output=True, text=True).stdout.strip()
    print(f"{cpu_model()}, {wine_version}: ns per call, median of {opts.rounds} rounds of {opts.calls} calls per "
          f"export and build (lat: each call waits for the last one's result; thr: independent calls)")
    ok = True
    for edition in chosen:
        print(f"\n{edition}:\n")
        counts = instruction_counts() if edition == "win32" else None
        reason = wine.no_32_bit_programs() if edition == "win32" else None
        if reason:
            print(f"no real-CPU timing: {reason}; instruction counts in the emulator only.\n")
            instructions_only(exports, counts)
            continue
        ok = timed_table(edition, exports, opts, counts) and real_check(edition) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
