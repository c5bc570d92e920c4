"""Wine kept running (wine.Kept) for as long as standard input stays open: a script that runs
many Wine programs starts this first, so that Wine boots while the script does other work.

    python3 -m kelmora_hosts.keep_wine

Prints one line once Wine is up, "kept", or "not kept" where it is not installed or did not
start; then reads standard input to its end and lets Wine go. Ctrl-C is left to the script: this
ends when the script's end closes its input, however the script ends.
"""
import os
import signal
import sys

import kelmora_editions as editions

from .wine import keep_running


def main() -> int:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    kept = keep_running(editions.named("win64"))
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
