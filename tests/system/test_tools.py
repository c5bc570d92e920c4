"""The tools as one Python project: the package roots pyproject.toml lists, the scripts that run
its modules from the checkout, and an install of it."""
import ast
import os
import shutil
import subprocess
import sys
import time
import tomllib
from pathlib import Path

import pytest

from helpers import ROOT, VERSION

PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
TOOLS = ROOT / "tools"  # the tools' project (the repository's own is the package kelmora's)
TOOLS_PROJECT = tomllib.loads((TOOLS / "pyproject.toml").read_text())
PYTHONPATH = PYPROJECT["tool"]["pytest"]["ini_options"]["pythonpath"]
WHERE = TOOLS_PROJECT["tool"]["setuptools"]["packages"]["find"]["where"]
ROOTS = PYTHONPATH[:len(WHERE)]  # the tools' package roots; the built package kelmora follows
SKIP = {"build", "dist", ".git", ".hypothesis"}


def test_the_tools_carry_the_projects_version():
    """One version for everything the repository makes: the project's, in CMakeLists.txt (the DLLs,
    the header, the archives and the package take it from there). setuptools reads the tools'
    from their own file, which a copy of the package roots carries without the project."""
    assert TOOLS_PROJECT["project"]["version"] == VERSION


def packages() -> list[str]:
    return sorted(p.parent.name for r in ROOTS for p in (ROOT / r).glob("*/__init__.py"))


def test_pytest_and_setuptools_name_the_same_package_roots():
    """pytest's path starts with the tools' package roots, in their order (the built package
    kelmora follows them)."""
    assert [(TOOLS / w).resolve() for w in WHERE] == [(ROOT / r).resolve() for r in ROOTS]
    assert all((ROOT / r).is_dir() for r in ROOTS), ROOTS


def test_no_python_file_edits_the_import_path():
    """Scripts, the build's generators and the tests reach the tools through the roots on
    PYTHONPATH, never by changing sys.path themselves."""
    offenders = []
    for folder, subfolders, files in os.walk(ROOT):
        # Not into build/ and the like: a run's temporary folders there come and go meanwhile.
        subfolders[:] = [s for s in subfolders if s not in SKIP]
        for path in (Path(folder) / f for f in files if f.endswith(".py")):
            offenders += edits_of_the_import_path(path)
    assert not offenders


def edits_of_the_import_path(path: Path) -> list[str]:
    """Where the file's code names sys.path."""
    return [f"{path.relative_to(ROOT)}:{node.lineno}" for node in ast.walk(ast.parse(path.read_text(), str(path)))
            if isinstance(node, ast.Attribute) and node.attr == "path"
            and isinstance(node.value, ast.Name) and node.value.id == "sys"]


@pytest.mark.parametrize("script, usage", [("kelmora-call", "kelmora-call: try an export"),
                                           ("bench", "usage: scripts/bench "),
                                           ("bench-fit", "usage: scripts/bench-fit ")])
def test_each_script_finds_its_module_from_anywhere(script, usage, tmp_path):
    """Run from another folder with no PYTHONPATH of the caller's, each script still starts."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = subprocess.run([str(ROOT / "scripts" / script), "--help"], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, "") and r.stdout.startswith(usage), r.stdout + r.stderr


def test_pip_installs_every_package_offline(tmp_path):
    """`pip install --no-build-isolation --target` of the project, with no index: each package
    under the roots lands in the target and imports from there."""
    target = tmp_path / "target"
    for r in ROOTS:
        shutil.copytree(ROOT / r, tmp_path / r, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))
    source = tmp_path / TOOLS.relative_to(ROOT)
    r = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index",
                        "--target", str(target), str(source)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    installed = sorted(p.parent.name for p in target.glob("*/__init__.py"))
    assert installed == packages()
    # -E: PYTHONPATH ignored, so each comes from the target (the current folder), not the checkout.
    where = subprocess.run([sys.executable, "-E", "-c", f"import {', '.join(installed)}; print("
                            + ", ".join(f"{p}.__file__" for p in installed) + ", sep='\\n')"],
                           cwd=target, capture_output=True, text=True, timeout=60)
    assert where.returncode == 0, where.stderr
    assert all(line.startswith(str(target)) for line in where.stdout.splitlines()), where.stdout


@pytest.mark.parametrize("keeper, expected", [
    ("echo kept", True),
    ("echo 'not kept'", False),
    ("sleep 0.3; echo kept; sleep 30", True),  # the run waits for the line
    ("printf kep", False),  # ended with half a line
    ("true", False),  # ended without a word
    (None, False),  # the number names a running process that is not the waiter's sibling
])
def test_the_run_takes_the_wine_keepers_answer(tmp_path, keeper, expected):
    """What the run takes from scripts/test's Wine keeper (keep_wine.answer): its line, once written
    whole; a keeper that ended without one does not keep Wine. Each case must end well within the
    20 s the waiter is given."""
    file = tmp_path / "answer"
    # The keeper is the waiting process's sibling: both are started here.
    with open(file, "w") as out:
        proc = subprocess.Popen(["sh", "-c", keeper or "true"], stdout=out)
    pid = os.getpid() if keeper is None else proc.pid  # the waiter's parent, not its sibling
    started = time.monotonic()
    waiting = subprocess.run([sys.executable, "-c", "import sys; from kelmora_hosts import keep_wine; "
                              "print(keep_wine.answer(sys.argv[1], timeout=20))", f"{pid} {file}"],
                             capture_output=True, text=True, timeout=60)
    try:
        assert (waiting.returncode, waiting.stdout.strip()) == (0, str(expected)), waiting.stderr
        assert time.monotonic() - started < 10
    finally:
        proc.kill()
        proc.wait()


def test_the_scripts_give_unicorn_and_capstone_the_standard_librarys_distutils(tmp_path):
    """A process started the way the scripts start one (scripts/python.sh) imports unicorn and
    capstone without setuptools' distutils shim, which makes each such start unmap memory about a
    thousand times (docs/developer.md)."""
    env = {k: v for k, v in os.environ.items() if k not in ("SETUPTOOLS_USE_DISTUTILS", "PYTHONPATH")}
    probe = ("import sys, sysconfig, unicorn, capstone, distutils; "
             "print('_distutils_hack' in sys.modules, distutils.__file__.startswith(sysconfig.get_paths()['stdlib']))")
    r = subprocess.run(["bash", "-c", f'source "{ROOT}/scripts/python.sh" && exec "$PYTHON" -c "{probe}"'],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, "False True\n"), r.stderr
