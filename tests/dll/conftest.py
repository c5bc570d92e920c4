"""The DLL suite: the built DLLs from $KELMORA_DIST (default dist/), on one host or several.

`--host emulator` runs the 32-bit DLLs in the unicorn emulator, `--host wine` in the real Win32
host under Wine, `--host wine64` runs the x64 edition ($KELMORA_DIST64) in the real x64 host, and
`--host all` (the default) runs every host this machine can run. Where it cannot run 32-bit
programs, the run says so in one line and goes on without that host.
"""
import os
import shutil
import tempfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings
from hypothesis.database import DirectoryBasedExampleDatabase

from helpers import EDITIONS, ROOT, WIN32, WIN64, require_built, skip_unless_chosen
from kelmora_hosts import wine
import kelmora_tables as tables
from kelmora_hosts.emulator import Dll

# The everyday profile: the same examples every run, none remembered, a run in seconds.
# KELMORA_EXAMPLES overrides its count. The deep profile hunts for new cases: many more examples,
# a fresh random draw each run, and a database under build/ so that a failure is replayed.
settings.register_profile("everyday", max_examples=int(os.environ.get("KELMORA_EXAMPLES", "150")),
                          deadline=None, derandomize=True, database=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("deep", max_examples=5000, deadline=None, derandomize=False, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow],
                          database=DirectoryBasedExampleDatabase(str(ROOT / "build" / "hypothesis")))
settings.load_profile("everyday")

# host -> (what it is called in a skip line, the edition its real host program runs, if any)
HOSTS = {"emulator": ("emulator", None), **{e.host: (e.host_title, e) for e in EDITIONS.values()}}


def pytest_addoption(parser):
    parser.addoption("--host", choices=(*HOSTS, "all"), default="all",
                     help="the emulator, the real Win32 host under Wine, the real x64 host (the x64 "
                          "edition), or all of them that this machine can run (the default)")


def pytest_configure(config):
    if not hasattr(config, "workerinput") and "KELMORA_CALL_TALLY" not in os.environ:
        # Every process of this run (xdist workers, nested runs) adds its calls here.
        config.kelmora_tally = Path(tempfile.mkdtemp(prefix="kelmora-calls-"))
        os.environ["KELMORA_CALL_TALLY"] = str(config.kelmora_tally)
    choice = config.getoption("--host")
    config.kelmora_hosts, config.kelmora_skips = [], {}
    for host, (title, edition) in HOSTS.items():
        if choice not in (host, "all"):
            continue
        reason = wine.unavailable(edition) if edition else None
        if reason is None:
            config.kelmora_hosts.append(host)
        elif choice == host:
            raise pytest.UsageError(f"{title} not available: {reason}")
        else:
            config.kelmora_skips[host] = f"{title} skipped: {reason}"


def pytest_report_header(config):
    return [f"hosts: {', '.join(config.kelmora_hosts)}", *config.kelmora_skips.values()]


TALLY_NAMES = {"emulator": "emulator", **{f"wine-{e.arch}": e.host_title for e in EDITIONS.values()}}


def pytest_terminal_summary(terminalreporter, config):
    for line in config.kelmora_skips.values():
        terminalreporter.write_line(line)
    folder = getattr(config, "kelmora_tally", None)
    if folder:
        counts = {}
        for f in folder.iterdir():
            host = f.name.rsplit("-", 1)[0]
            counts[host] = counts.get(host, 0) + sum(int(n) for n in f.read_text().split())
        shutil.rmtree(folder, ignore_errors=True)
        if counts:
            terminalreporter.write_line("calls made: " + ", ".join(
                f"{TALLY_NAMES.get(h, h)} {n:,}" for h, n in sorted(counts.items())))


def pytest_generate_tests(metafunc):
    if "host" in metafunc.fixturenames:
        metafunc.parametrize("host", metafunc.config.kelmora_hosts, scope="session")


def _host_process(request, host):
    skip_unless_chosen(request.config, host)
    return wine.WineHost(HOSTS[host][1])


@pytest.fixture(scope="session")
def wine_host(request):
    """One real 32-bit host process for the session (per xdist worker), or a skip saying why not."""
    with _host_process(request, "wine") as h:
        yield h


@pytest.fixture(scope="session")
def wine64_host(request):
    """One real x64 host process for the session (per xdist worker), or a skip saying why not."""
    with _host_process(request, "wine64") as h:
        yield h


@pytest.fixture(scope="session")
def emulated():
    """Each DLL in the emulator, for what only the emulator can watch (every write, every interrupt)."""
    require_built(WIN32.dll, WIN32.variable)
    loaded = {lib: Dll(WIN32.dll(lib)) for lib in tables.libraries()}
    yield loaded
    wine.tally("emulator", sum(d.calls for d in loaded.values()))


@pytest.fixture(scope="session")
def real(wine_host):
    """Each DLL loaded by the real Windows loader, keyed by library."""
    require_built(WIN32.dll, WIN32.variable)
    return {lib: wine.WineDll(WIN32.dll(lib), wine_host) for lib in tables.libraries()}


@pytest.fixture(scope="session")
def real64(wine64_host):
    """Each DLL of the x64 edition loaded by the real Windows loader, keyed by library."""
    require_built(WIN64.dll, WIN64.variable)
    return {lib: wine.WineDll(WIN64.dll(lib), wine64_host) for lib in tables.libraries()}


@pytest.fixture(scope="session")
def dlls(host, request):
    """Each DLL on the host of this test's parameter, keyed by library."""
    return request.getfixturevalue({"emulator": "emulated", "wine": "real", "wine64": "real64"}[host])
