"""The DLL suite: the built DLLs from $KELMORA_DIST (default dist/), on one host or several.

`--host emulator` runs them in the unicorn emulator, `--host wine` in the real Win32 host under
Wine, `--host all` (the default) on both wherever this machine can run 32-bit programs. Where it
cannot, the run says so in one line and goes on with the emulator.
"""
import os

import pytest
from hypothesis import HealthCheck, settings
from hypothesis.database import DirectoryBasedExampleDatabase

from helpers import ROOT, dll_path
from kelmora_host import tables, wine
from kelmora_host.loader import Dll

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

HOSTS = ("emulator", "wine")


def pytest_addoption(parser):
    parser.addoption("--host", choices=HOSTS + ("all",), default="all",
                     help="run the DLLs in the emulator, in the real Win32 host under Wine, or on both "
                          "(all: Wine only where this machine can run 32-bit programs)")


def pytest_configure(config):
    config.addinivalue_line("markers", "real_host: needs the real Win32 host (Wine, 32-bit programs)")
    choice = config.getoption("--host")
    config.kelmora_skip = None
    hosts = []
    if choice in ("emulator", "all"):
        hosts.append("emulator")
    if choice in ("wine", "all"):
        reason = wine.unavailable("i686")
        if reason is None:
            hosts.append("wine")
        elif choice == "wine":
            raise pytest.UsageError(f"real Win32 host not available: {reason}")
        else:
            config.kelmora_skip = reason
    config.kelmora_hosts = hosts


def pytest_report_header(config):
    if config.kelmora_skip:
        return f"real Win32 host skipped: {config.kelmora_skip}"
    return f"hosts: {', '.join(config.kelmora_hosts)}"


def pytest_terminal_summary(terminalreporter, config):
    if config.kelmora_skip:
        terminalreporter.write_line(f"real Win32 host skipped: {config.kelmora_skip}")


def pytest_generate_tests(metafunc):
    if "host" in metafunc.fixturenames:
        metafunc.parametrize("host", metafunc.config.kelmora_hosts, scope="session")


def _require_built():
    missing = [str(dll_path(lib)) for lib in tables.LIBRARIES if not dll_path(lib).exists()]
    if missing:
        pytest.fail(f"not built: {', '.join(missing)}; run scripts/build or set KELMORA_DIST")


@pytest.fixture(scope="session")
def wine_host(request):
    """One real host process for the session (per xdist worker), or a skip saying why not."""
    if "wine" not in request.config.kelmora_hosts:
        pytest.skip(f"real Win32 host skipped: {request.config.kelmora_skip or 'not chosen (--host)'}")
    with wine.WineHost("i686") as h:
        yield h


@pytest.fixture(scope="session")
def emulated():
    """Each DLL in the emulator, for what only the emulator can watch (every write, every interrupt)."""
    _require_built()
    return {lib: Dll(dll_path(lib)) for lib in tables.LIBRARIES}


@pytest.fixture(scope="session")
def real(wine_host):
    """Each DLL loaded by the real Windows loader, keyed by library."""
    _require_built()
    return {lib: wine.WineDll(dll_path(lib), wine_host) for lib in tables.LIBRARIES}


@pytest.fixture(scope="session")
def dlls(host, request):
    """Each DLL on the host of this test's parameter, keyed by library."""
    return request.getfixturevalue("emulated" if host == "emulator" else "real")
