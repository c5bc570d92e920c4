"""Forked worker processes for the long parts of a fit (the CSV's text, the exact check's first
pass). Ctrl-C is the parent's to report: the workers ignore SIGINT, which a terminal sends to the
whole process group, so none of them prints a traceback of its own; the parent's leaving the
pool ends them."""
from __future__ import annotations

import multiprocessing
import signal
from contextlib import contextmanager


def available() -> bool:
    return "fork" in multiprocessing.get_all_start_methods()


def _ignore_interrupt():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


@contextmanager
def pool(workers: int):
    # SIGINT is held back while the workers are forked, so none can take it before it ignores it;
    # the parent gets one that came meanwhile once the pool stands.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        workers_pool = multiprocessing.get_context("fork").Pool(workers, initializer=_ignore_interrupt)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    with workers_pool:
        yield workers_pool
