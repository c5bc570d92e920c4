"""Forked worker processes for the long parts of a fit (the CSV's text, the exact check's first
pass). Ending the command is the parent's to report: the workers ignore SIGINT, which a terminal
sends to the whole process group, so none of them prints a traceback of its own; SIGTERM and
SIGHUP end a worker at once and silently (the default action: the parent's handlers, inherited
through fork, would raise in the worker); and each worker dies with the parent (PR_SET_PDEATHSIG),
so none outlives it, however the parent ends. The parent's leaving the pool ends them too."""
from __future__ import annotations

import ctypes
import multiprocessing
import multiprocessing.pool
import os
import signal
import threading
from contextlib import contextmanager

ENDING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
PR_SET_PDEATHSIG = 1


def available() -> bool:
    return "fork" in multiprocessing.get_all_start_methods()


def _die_with(parent: int):
    """SIGKILL for this process when the thread that forked it ends (its process's end included);
    if the parent is gone already, now. Linux only; elsewhere the pool's own ending has to do."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:
        os._exit(1)


def _worker_signals(parent: int):
    _die_with(parent)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING)


_live: set = set()  # the pools standing now, in any thread


def waited(result, poll: float = 0.25):
    """An AsyncResult's value, waited for in short steps: a signal that the kernel gave to another
    thread (numpy's own, say) wakes no wait in this one, and Python runs its handler only between
    steps. One long wait could miss Ctrl-C for ever."""
    while True:
        try:
            return result.get(poll)
        except multiprocessing.TimeoutError:
            continue


def abandon(workers_pool):
    """Ends a pool's workers now (SIGKILL) and leaves the pool as it is. Pool.terminate() cannot be
    used once a signal has ended the command: a worker that the same signal killed is replaced
    behind the caller's back, and terminate() then waits for ever on a queue lock the replacement
    holds. The replacements and anything else left die with the thread that forked them
    (_die_with), the whole process's end included; the pool's own clean-up at exit is cancelled."""
    _live.discard(workers_pool)
    finalizer = getattr(workers_pool, "_terminate", None)
    if finalizer is not None:
        finalizer.cancel()
    # The thread that replaces dead workers stops first: a worker forked after the kill would be
    # forked with the ending signals held and could hang on a lock another thread held at the fork.
    handler = getattr(workers_pool, "_worker_handler", None)
    if handler is not None and handler is not threading.current_thread():
        handler._state = multiprocessing.pool.TERMINATE
        workers_pool._change_notifier.put(None)
        handler.join()
    for worker in list(getattr(workers_pool, "_pool", ())):
        try:
            worker.kill()
        except (OSError, AttributeError, ValueError):
            pass


def abandon_all():
    """abandon() every pool standing: the command is ending on a signal."""
    for workers_pool in list(_live):
        abandon(workers_pool)


@contextmanager
def pool(workers: int):
    # The ending signals are held back while the workers are forked, so none takes one before its
    # own handling is set; the parent gets one that came meanwhile once the pool stands.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
    try:
        workers_pool = multiprocessing.get_context("fork").Pool(workers, initializer=_worker_signals,
                                                                 initargs=(os.getpid(),))
        _live.add(workers_pool)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    try:
        yield workers_pool
    except BaseException:
        abandon(workers_pool)
        raise
    _live.discard(workers_pool)
    workers_pool.terminate()
