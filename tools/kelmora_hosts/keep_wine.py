"""Wine kept running (wine.Kept) for as long as standard input stays open: a script that runs
many Wine programs starts this first, so that Wine boots while the script does other work.

    python3 -m kelmora_hosts.keep_wine

Prints one line once Wine is up, "kept", or "not kept" where it cannot start (Wine missing);
then reads standard input to its end and lets Wine go.
"""
import sys

import kelmora_editions as editions

from .wine import keep_running


def main() -> int:
    kept = keep_running(editions.named("win64"))
    print("kept" if kept else "not kept", flush=True)
    sys.stdin.read()
    if kept:
        kept.release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
