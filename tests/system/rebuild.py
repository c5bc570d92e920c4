"""One more clean build of this source tree, for test_reproducible.py: a copy of the sources in a
folder of another name and depth, with modification times a year back, built by scripts/lib.sh's
build_all under another time zone and umask than this process's. It builds
what dist/ holds and nothing else (KELMORA_TEST_TOOLS=OFF): the test tools never reach dist/, so
a dist/ built with them must be the same.

conftest.py starts it as the run starts or with its first test (ForTheRun), so that it builds
while the other tests run; the test waits for it. Where the run did not start one, the test
starts its own.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from helpers import ROOT

FOLDER = "KELMORA_REBUILD"  # where the run's build is, for the xdist workers
NOT_SOURCE = shutil.ignore_patterns("build", "dist", ".git", "__pycache__", ".hypothesis")
TIMEOUT = 900  # seconds: one build of every edition and the wheel, on a busy machine


class BuildFailed(Exception):
    pass


def _other(values: tuple, current):
    return next(v for v in values if v != current)


def folder() -> Path:
    """A new folder for one build: `start` builds there, and its `status` file holds the build's
    exit code once it ends (and `output` what it printed)."""
    return Path(tempfile.mkdtemp(prefix="kelmora-rebuild-"))


def start(top: Path) -> subprocess.Popen:
    """Copies the sources into `top` and starts their build in the background, in a process group
    of its own: the build's process."""
    source = source_of(top)
    shutil.copytree(ROOT, source, ignore=NOT_SOURCE, symlinks=True)
    year_ago = time.time() - 366 * 24 * 3600
    for p in [source, *source.rglob("*")]:
        os.utime(p, (year_ago, year_ago), follow_symlinks=False)
    umask = os.umask(0o022)
    os.umask(umask)
    tz = _other(("Pacific/Kiritimati", "America/Adak"), os.environ.get("TZ"))
    # Two compile jobs per build at a time (the three builds run at once), not niced, so that it
    # is done well before the tests are; given only the CPU they leave, it would be the run's last
    # seconds, building alone. Its session is its own (stop() ends its process group), and where
    # the kernel schedules by session (autogroup) that session weighs as much as the tests' one.
    script = (f"umask {_other(('077', '022'), f'{umask:03o}')} && source scripts/lib.sh && build_all;"
              f" echo $? >{top / 'status.part'} && mv {top / 'status.part'} {top / 'status'}")
    with open(top / "output", "w") as output:
        build = subprocess.Popen(["bash", "-c", script], cwd=source, stdout=output, stderr=subprocess.STDOUT,
                                 env={**os.environ, "TZ": tz, "KELMORA_TEST_TOOLS": "OFF", "CMAKE_BUILD_PARALLEL_LEVEL": "2"},
                                 start_new_session=True)
    return build


def source_of(top: Path) -> Path:
    return top / "a much longer folder name" / "nested" / "kelmora-source"


def wait(top: Path) -> Path:
    """The build's dist/ once it has ended well; BuildFailed with the end of its output if not."""
    deadline = time.monotonic() + TIMEOUT
    while not (top / "status").exists():
        if time.monotonic() > deadline:
            raise BuildFailed(f"the build in {source_of(top)} did not end within {TIMEOUT} s")
        time.sleep(0.5)
    if (top / "status").read_text().strip() != "0":
        raise BuildFailed(f"the build in {source_of(top)} failed:\n{(top / 'output').read_text()[-3000:]}")
    return source_of(top) / "dist"


def stop(top: Path, build: subprocess.Popen | None):
    """Ends the build if it still runs (its process group), and removes its folder."""
    if build is not None and build.poll() is None:
        try:
            os.killpg(build.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        build.wait()
    shutil.rmtree(top, ignore_errors=True)


class ForTheRun:
    """The run's build, as a plugin of the run's first process: its folder is made at once, for
    the xdist workers to find ($KELMORA_REBUILD). Where the machine has CPUs beyond the workers,
    the build starts at once, in the seconds in which the workers start and collect and leave
    most CPUs idle; where it has no more CPUs than workers, beside their start it would slow them
    all, and it starts with the first test. docs/developer.md says what running it beside the
    tests saves."""

    def __init__(self, workers: int):
        self.top, self.build = folder(), None
        os.environ[FOLDER] = str(self.top)
        self.started = False
        if len(os.sched_getaffinity(0)) > workers:
            self._start()

    def pytest_runtest_logstart(self):
        if not self.started:
            self._start()

    def _start(self):
        self.started = True
        try:
            self.build = start(self.top)
        except OSError as e:  # the test that waits for it fails, saying so
            (self.top / "output").write_text(f"the build could not start: {e}\n")
            (self.top / "status").write_text("1\n")

    def pytest_unconfigure(self):
        stop(self.top, self.build)
