"""A run of chosen tests against a wrong copy of the DLLs (test_wrong_copies.py), started by the
suite itself: conftest.py plugs this in when $KELMORA_NESTED_PLAN names a plan.

The plan (JSON) lists the tests the copy must fail, each with the host it must fail on and,
optionally, a part of the test's id that picks the cases to run, and one that the cases to run
first hold (those of the export the copy changes). Only the picked cases run. Each test on each
host stops at its first failure, as `-x` would, unless the plan picks its cases: then every
picked case runs. Once every test has stopped, the run ends. The report (JSON, where the plan
says) holds every failure, by test and host, and how many cases of each ran.
"""
import json
import multiprocessing
import os
import sys
import tempfile
from pathlib import Path

import pytest

PLAN = "KELMORA_NESTED_PLAN"
# What every nested run imports from outside the project, loaded once per process that starts
# nested runs, in the process they are forked from: half a second of each run's start. None of
# them reads the environment that a run sets, and none of the project's own modules, which do, is here.
PRELOAD = ["pytest", "xdist.plugin", "hypothesis", "numpy", "pefile", "capstone", "unicorn"]
_forks = None


def _pytest_main(args: list[str], env: dict, cwd: str, output: str):
    os.environ.clear()
    os.environ.update(env)
    os.chdir(cwd)
    written = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(written, 1)
    os.dup2(written, 2)
    code = pytest.main(args)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(int(code))


def run_pytest(args: list[str], env: dict, cwd: Path, timeout: float) -> tuple[int, str]:
    """pytest with these arguments, in this environment and folder, as `python -m pytest` would run
    them, forked from a process that has PRELOAD imported: the exit status and what it printed."""
    global _forks
    if _forks is None:
        _forks = multiprocessing.get_context("forkserver")
        _forks.set_forkserver_preload(PRELOAD)
    with tempfile.TemporaryDirectory() as folder:
        output = Path(folder) / "output"
        run = _forks.Process(target=_pytest_main, args=(args, env, str(cwd), str(output)))
        run.start()
        run.join(timeout)
        if run.exitcode is None:
            run.kill()
            run.join()
            raise TimeoutError(f"pytest {' '.join(args)}: still running after {timeout} s")
        return run.exitcode, output.read_text(errors="replace")


# The edition a host runs: the emulator and the real Win32 host run win32.
EDITION_OF_HOST = {"emulator": "win32", "wine": "win32", "wine64": "win64"}


def test_of(item) -> str:
    """file::function, as the plan names a test."""
    return f"{item.path.name}::{item.originalname}"


def runs_on(item, host: str) -> bool:
    """The item is a case for this host: by its host parameter, or by its edition's where it has
    no host; an item with neither runs everywhere."""
    params = getattr(item, "callspec", None) and item.callspec.params or {}
    if "host" in params:
        return params["host"] == host
    if "edition" in params:
        return getattr(params["edition"], "name", params["edition"]) == EDITION_OF_HOST[host]
    return True


class NestedRun:
    def __init__(self, plan: Path):
        plan = json.loads(plan.read_text())
        self.tests = plan["tests"]  # [{"test": file::function, "host": ..., "within": "", "first": ""}]
        self.report = Path(plan["report"])
        self.keys: dict[str, list[int]] = {}  # nodeid -> the plan's tests it is a case of
        self.ran = [0] * len(self.tests)
        self.failures = []
        self.stopped: set[int] = set()

    def _picks(self, item) -> list[int]:
        return [k for k, t in enumerate(self.tests) if t["test"] == test_of(item) and runs_on(item, t["host"])
                and t["within"] in item.name]

    def pytest_collection_modifyitems(self, config, items):
        keep, drop = [], []
        for item in items:
            picks = self._picks(item)
            (keep if picks else drop).append(item)
            if picks:
                self.keys[item.nodeid] = picks
        items[:] = sorted(keep, key=lambda item: not any(
            self.tests[k]["first"] and self.tests[k]["first"] in item.name for k in self.keys[item.nodeid]))
        config.hook.pytest_deselected(items=drop)

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_setup(self, item):
        if all(k in self.stopped for k in self.keys[item.nodeid]):
            pytest.skip("this test failed on an earlier case on this host")

    def pytest_runtest_logreport(self, report):
        picks = self.keys.get(report.nodeid, [])
        if report.when == "call":
            for k in picks:
                self.ran[k] += 1
        if report.when == "call" and report.failed:
            self.failures.append({"nodeid": report.nodeid, "tests": picks, "text": report.longreprtext})
            self.stopped.update(k for k in picks if not self.tests[k]["within"])
            if len(self.stopped) == len(self.tests):
                # Every test has stopped: the cases left would only be skipped, each through
                # pytest's whole protocol (a few hundred of them). Ended as -x ends a run.
                self.session.shouldfail = "every test of the plan has failed"

    def pytest_sessionstart(self, session):
        self.session = session

    def pytest_sessionfinish(self):
        self.report.write_text(json.dumps({"ran": self.ran, "failures": self.failures}))
