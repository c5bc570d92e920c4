"""The DLL suite: the built DLLs from $KELMORA_DIST (default dist/), on one host or several.

`--host emulator` runs the 32-bit DLLs in the unicorn emulator, `--host wine` in the real Win32
host under Wine, `--host wine64` runs the x64 edition ($KELMORA_DIST64) in the real x64 host, and
`--host all` (the default) runs every host this machine can run. Where it cannot run 32-bit
programs, the run says so in one line and goes on without that host.
"""
import argparse
import json
import os
import shutil
import tempfile
import zipfile
from pathlib import Path

import hypothesis.control
import hypothesis.internal.reflection as reflection
import pytest
from hypothesis import HealthCheck, settings
from hypothesis.database import DirectoryBasedExampleDatabase

import nested_run
import rebuild
from helpers import DIST, EDITIONS, ROOT, VERSION, WIN32, WIN64, require_built, skip_unless_chosen
from kelmora_hosts import keep_wine, wine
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


def _describe_each_lambda_once():
    """Hypothesis 6.67 (Debian 12's) describes the function of each mapped draw and `builds`
    target as it draws, for printing a failing example, and describes a lambda by finding and
    parsing its source: among them hypothesis' own lambda inside @given, once per example. A
    lambda without defaults has one description per code object, so each is worked out once
    (docs/developer.md says what it saves). It has no setting for this; later releases cache the
    parse themselves (extract_lambda_source has an lru_cache), and there this does nothing."""
    describe = getattr(hypothesis.control, "get_pretty_function_description", None)
    if describe is None or hasattr(getattr(reflection, "extract_lambda_source", None), "cache_info"):
        return
    known = {}

    def once(f):
        code = getattr(f, "__code__", None)
        if code is None or code.co_name != "<lambda>" or f.__defaults__ or f.__kwdefaults__:
            return describe(f)
        if code not in known:
            known[code] = describe(f)
        return known[code]
    hypothesis.control.get_pretty_function_description = once


_describe_each_lambda_once()

# host -> (what it is called in a skip line, the edition its real host program runs, if any)
HOSTS = {"emulator": ("emulator", None), **{e.host: (e.host_title, e) for e in EDITIONS.values()}}


def host_choice(text: str) -> tuple[str, ...]:
    chosen = tuple(text.split(","))
    unknown = [h for h in chosen if h not in (*HOSTS, "all")]
    if unknown:
        raise argparse.ArgumentTypeError(f"no host {', '.join(unknown)}: choose from {', '.join((*HOSTS, 'all'))}")
    return chosen


def pytest_addoption(parser):
    parser.addoption("--host", type=host_choice, default=("all",),
                     help="the emulator, the real Win32 host under Wine, the real x64 host (the x64 "
                          "edition), several of them joined by commas, or all of them that this "
                          "machine can run (the default)")


# Why each real host program cannot run here ("" where it can), found once by the run's first
# process: asking starts Wine, and xdist workers and nested runs inherit the answer.
PROBED = "KELMORA_HOSTS_PROBED"


def why_unavailable(edition) -> str | None:
    reason = wine.cannot_start(edition)  # cheap, and what the environment may change
    if reason:
        return reason
    probed, program = json.loads(os.environ.get(PROBED, "{}")), str(edition.host_exe)
    if program not in probed:
        probed[program] = wine.unavailable(edition) or ""
        os.environ[PROBED] = json.dumps(probed)
    return probed[program] or None


# Set once Wine is kept running for the run (wine.Kept), here or by scripts/test's keeper
# (kelmora_hosts/keep_wine.py): xdist workers and nested runs find it so.
WINE_KEPT = "KELMORA_WINE_KEPT"


def pytest_configure(config):
    controller = not hasattr(config, "workerinput")
    if controller and keep_wine.KEEPER in os.environ:
        # scripts/test's keeper boots Wine while this process starts: its answer, before any
        # Wine program starts (one started first would hold the server's output).
        if keep_wine.answer(os.environ.pop(keep_wine.KEEPER)):
            os.environ[WINE_KEPT] = "1"
    if controller and WINE_KEPT not in os.environ:
        # Before anything starts a Wine program: the probe below is the first.
        config.kelmora_wine = keep_wine.keep()
        if config.kelmora_wine:
            os.environ[WINE_KEPT] = "1"
    if controller and "KELMORA_CALL_TALLY" not in os.environ:
        # Every process of this run (xdist workers, nested runs) adds its calls here.
        config.kelmora_tally = Path(tempfile.mkdtemp(prefix="kelmora-calls-"))
        os.environ["KELMORA_CALL_TALLY"] = str(config.kelmora_tally)
    chosen = config.getoption("--host")
    config.kelmora_hosts, config.kelmora_skips = [], {}
    for host, (title, edition) in HOSTS.items():
        if host not in chosen and "all" not in chosen:
            continue
        reason = why_unavailable(edition) if edition else None
        if reason is None:
            config.kelmora_hosts.append(host)
        elif host in chosen:
            raise pytest.UsageError(f"{title} not available: {reason}")
        else:
            config.kelmora_skips[host] = f"{title} skipped: {reason}"
    if os.environ.get(nested_run.PLAN):
        config.pluginmanager.register(nested_run.NestedRun(Path(os.environ[nested_run.PLAN])), "kelmora-nested-run")
    elif controller and rebuild.FOLDER not in os.environ and runs_the_rebuild(config):
        # The reproducibility test's build, to build while the other tests run.
        workers = len(getattr(config.option, "tx", None) or []) or 1  # xdist's gateways (-n, --tx), by now
        config.pluginmanager.register(rebuild.ForTheRun(workers), "kelmora-rebuild")


FOLDER_OF_REBUILD_TEST = Path(__file__).parent / "test_reproducible.py"


def runs_the_rebuild(config) -> bool:
    """The run takes in test_reproducible.py: a path given is that file or a folder that holds it,
    no -k, -m or --collect-only picks among the tests, and it is not --help, --markers or
    --fixtures, which run none."""
    option = config.option
    if option.keyword or option.markexpr or option.collectonly or option.help or option.markers \
            or option.showfixtures or option.show_fixtures_per_test:
        return False
    paths = [Path(config.invocation_params.dir, a.split("::")[0]).resolve() for a in config.args]
    return any(p == FOLDER_OF_REBUILD_TEST or p in FOLDER_OF_REBUILD_TEST.parents for p in paths)


def pytest_unconfigure(config):
    if getattr(config, "kelmora_wine", None):
        config.kelmora_wine.release()
        del os.environ[WINE_KEPT]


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


# The files whose tests take longest, first, so that a parallel run does not end waiting for one
# started late; the reproducibility test last, by when the build it waits for has had the most
# time. The order within a file stays as written.
LONGEST_FIRST = ("test_wrong_copies.py", "test_package_stacks.py", "test_pascal.py", "test_release.py",
                 "test_self_check.py", "test_road.py", "test_road_dask.py", "test_real_host_checks.py",
                 "test_fit.py", "test_model.py", "test_tools.py", "test_package_exports.py", "test_cli.py")
LAST = ("test_reproducible.py",)


def pytest_collection_modifyitems(items):
    def place(item):
        name = item.path.name
        return LONGEST_FIRST.index(name) if name in LONGEST_FIRST else len(LONGEST_FIRST) + (name in LAST)
    items.sort(key=place)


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


@pytest.fixture(params=list(EDITIONS))
def edition(request):
    """Each edition of the release in turn."""
    return EDITIONS[request.param]


@pytest.fixture(scope="session")
def archive_unzipped(tmp_path_factory):
    """Each edition's archive, unzipped once per process, to be copied: its one subfolder."""
    done = {}

    def of(edition) -> Path:
        if edition.name not in done:
            top = tmp_path_factory.mktemp(f"archive-{edition.name}")
            with zipfile.ZipFile(DIST / f"kelmora-{VERSION}-{edition.name}.zip") as z:
                z.extractall(top)
            (folder,) = top.iterdir()
            assert folder.name == f"kelmora-{VERSION}-{edition.name}"
            done[edition.name] = folder
        return done[edition.name]
    return of


@pytest.fixture
def unzipped(edition, tmp_path, archive_unzipped) -> Path:
    """The edition's archive as a user unzips it into an empty folder, the test's own to change:
    that folder's one subfolder."""
    unpacked = archive_unzipped(edition)
    folder = tmp_path / "download" / unpacked.name
    shutil.copytree(unpacked, folder)
    return folder
