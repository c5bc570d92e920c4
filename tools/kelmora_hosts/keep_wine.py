"""Wine kept running (wine.Kept) for as long as standard input stays open: a script that runs
many Wine programs starts this first, so that Wine boots while the script does other work.

    python3 -m kelmora_hosts.keep_wine

Prints one line once Wine is up, "kept", or "not kept" where it is not installed or did not
start; then reads standard input to its end and lets Wine go. Ctrl-C is left to the script: this
ends when the script's end closes its input, however the script ends. A script that goes on
meanwhile sends that line to a file, and names the file and this process to the process that is
to wait for it ($KELMORA_WINE_KEEPER, "PID FILE"; see answer()).
"""
import os
import signal
import sys
import time
from pathlib import Path

import kelmora_editions as editions

from .wine import keep_running


KEEPER = "KELMORA_WINE_KEEPER"


def answer(keeper: str, timeout: float | None = None) -> bool:
    """Whether the keeper named as $KELMORA_WINE_KEEPER names it ("PID FILE") keeps Wine running:
    its line in FILE, once written. It is waited for while it runs (it bounds its own start), or
    `timeout` seconds; a keeper that ended without a whole line does not keep Wine. The keeper is
    this process's sibling: a process of that number with another parent is not it."""
    pid, file = keeper.split(" ", 1)
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        ended = not _sibling_running(int(pid))  # asked first: a line written just before the end counts
        text = Path(file).read_text() if Path(file).exists() else ""
        if text.endswith("\n") or ended:
            return text.strip() == "kept"
        if deadline is not None and time.monotonic() > deadline:
            return False
        time.sleep(0.02)


def _sibling_running(pid: int) -> bool:
    """The process runs, as a child of this process's parent: it exists, has not ended (a zombie
    waits only to be reaped) and its number has not gone to another process."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:  # gone, or going as it is read
        return False
    state, parent = stat.rsplit(")", 1)[1].split()[:2]
    return state != "Z" and int(parent) == os.getppid()


def keep():
    """Wine kept running for a run (wine.keep_running), by the x64 edition's loader: this keeper's,
    and the one a run starts itself where no keeper answers (conftest.py)."""
    return keep_running(editions.named("win64"))


def main() -> int:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    kept = keep()
    try:
        print("kept" if kept else "not kept", flush=True)
        sys.stdin.read()
    except BrokenPipeError:  # the script ended before Wine was up
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())  # nothing left to flush into
    finally:
        if kept:
            kept.release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
