"""The package as users install it, on both stacks scripts/test runs (Debian 12's, and the
current releases of python/constraints.txt, where KELMORA_STACK=current): one wheel whose module
imports under numpy 1.24 and 2; `python -W error` clean; `pip install .`, `pip install -e .` and
`pip wheel .` in a fresh virtual environment with build isolation; an honest manylinux tag."""
import hashlib
import os
import re
import subprocess
import sys
import zipfile

import numpy as np
import pytest

from helpers import DIST, ROOT
import kelmora_tables as tables
from native import PACKAGE, package
from test_road import model_road

CURRENT = os.environ.get("KELMORA_STACK") == "current"


def the_wheel():
    built = sorted(DIST.glob("kelmora-*.whl"))
    assert len(built) == 1, f"one wheel in {DIST}, found {built}"
    return built[0]


def test_the_wheels_module_is_the_one_this_stack_imports():
    """The module in the wheel is the one the tests import, on either stack: one wheel serves
    numpy 1.24 (Debian's) and numpy 2 (the current stack's)."""
    kelmora = package()
    with zipfile.ZipFile(the_wheel()) as z:
        module = next(n for n in z.namelist() if n.startswith("kelmora/_kelmora") and n.endswith(".so"))
        assert z.read(module) == open(kelmora._kelmora.__file__, "rb").read()
    major = int(np.__version__.split(".")[0])
    assert major == (2 if CURRENT else 1), f"numpy {np.__version__} on the {'current' if CURRENT else 'Debian'} stack"


# Everything the package offers, under -W error: the import, every ufunc (exact and checked
# loops), road in each form, frame=True, and kelmora.dask.road on the default scheduler.
EVERYTHING = r"""
import numpy as np
import pandas as pd
import kelmora, kelmora.dask
from kelmora import indicator, exit
import kelmora_tables as tables
calls = 0
for e in tables.read_exports():
    f = getattr(indicator if e.library == "kelmora" else exit, e.name)
    for ints in (np.array([1, 2], np.int32), np.array([1, 2]), 3):
        f(*[ints if t == "int" else np.array([0.5, 1.5]) for t in e.arg_types])
        calls += 1
y = pd.Series(np.linspace(1.0, 3.0, 40))
keys = pd.Series(np.array(["a", "b"] * 20))
kelmora.road(y.to_numpy(), np.arange(40), by=keys.to_numpy())
kelmora.road(y, window=5, by=keys, frame=True)
kelmora.road(pd.concat([y, y], axis=1), window=3)
frame = pd.DataFrame({"y": y, "key": keys, "when": pd.date_range("2024-01-01", periods=40, freq="h")})
import dask.dataframe as dd
lazy = kelmora.dask.road(dd.from_pandas(frame, npartitions=3, sort=False), "y", by="when", window=4)
lazy.compute(scheduler="sync")
kelmora.dask.road(dd.from_pandas(frame, npartitions=3, sort=False), "y", by="key").compute(scheduler="sync")
try:
    import polars as pl
except ImportError:  # Debian 12's stack
    pl = None
if pl is not None:
    kelmora.road(pl.Series(y.to_numpy()), window=5, by=pl.Series(keys.to_numpy()), frame=True)
    indicator.SUMx_ch(np.nan, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, pl.Series([1, 2]))
    kelmora.road(y.astype("double[pyarrow]"), by=keys.astype("string[pyarrow]"), frame=True)
print(calls)
"""


def test_everything_runs_under_python_W_error():
    """No warning of any kind from the package's own calls into numpy, pandas and dask, on
    either stack (a deprecated pandas API would show here first)."""
    package()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(PACKAGE), os.environ.get("PYTHONPATH", "")])}
    # A dependency compiled for the first time may warn of its own source's escapes (Debian's pytz
    # does): that is about its text, not about a call of ours, and it shows only while no compiled
    # copy of that file exists, so it is set aside.
    run = subprocess.run([sys.executable, "-W", "error", "-W", "ignore:invalid escape sequence:DeprecationWarning",
                          "-c", EVERYTHING], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    assert int(run.stdout) == 3 * len(tables.read_exports())


@pytest.mark.skipif(not CURRENT, reason="auditwheel comes from the registry, in the current stack only")
def test_the_wheels_tag_is_what_auditwheel_gives_it():
    wheel = the_wheel()
    run = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    shown = re.search(r'consistent with\s+the\s+following\s+platform\s+tag:\s+"([^"]+)"', run.stdout)
    assert shown, run.stdout
    platform = wheel.stem.split("-")[-1]
    assert platform == shown[1], f"the wheel is tagged {platform}, auditwheel gives it {shown[1]}"
    with zipfile.ZipFile(wheel) as z:
        info = next(n for n in z.namelist() if n.endswith(".dist-info/WHEEL"))
        assert f"Tag: cp311-cp311-{platform}\n" in z.read(info).decode()


def in_fresh_venv(tmp_path, *commands):
    """A new virtual environment of this machine's Python 3.11 (no site packages), and each
    command run in it: its python for "python", its pip for "pip"."""
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True, timeout=300)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    out = []
    for command in commands:
        program = str(venv / "bin" / command[0])
        run = subprocess.run([program, *command[1:]], capture_output=True, text=True, env=env, cwd=tmp_path,
                             timeout=900)
        assert run.returncode == 0, f"{' '.join(command)}:\n{run.stdout[-2000:]}\n{run.stderr[-3000:]}"
        out.append(run.stdout)
    return out


CHECK_IMPORT = ("import sys, numpy as np, kelmora; y = kelmora.road(np.array([1.0, 2.0, 4.0]))['x_ch']; "
                "print(kelmora.__file__); print(np.__version__); print(repr(float(y[-1])))")


@pytest.mark.xdist_group("pip")
@pytest.mark.skipif(CURRENT, reason="builds in build/pip, which one run at a time may use, and in a venv of "
                                    "its own: the stack running the tests plays no part")
def test_pip_install_and_editable_install_in_a_fresh_venv(tmp_path):
    """`pip install .` then `pip install -e .`, no flags, build isolation on, in a fresh venv:
    the installed package imports and computes (under the registry's numpy), from site-packages
    and then from the sources (an edited .py file shows at the next import)."""
    installed, editable = in_fresh_venv(
        tmp_path,
        ("pip", "install", "-q", "--disable-pip-version-check", str(ROOT)), ("python", "-W", "error", "-c", CHECK_IMPORT),
        ("pip", "install", "-q", "--disable-pip-version-check", "-e", str(ROOT)),
        ("python", "-W", "error", "-c", CHECK_IMPORT))[1::2]
    want = repr(model_road([1.0, 2.0, 4.0])["x_ch"][-1])  # the least-squares line at x = 3: about 23/6
    where, numpy_version, value = installed.split()
    assert where.startswith(str(tmp_path / "venv")) and int(numpy_version.split(".")[0]) >= 2
    assert value == want
    where, _, value = editable.split()
    assert where == str(ROOT / "python" / "kelmora" / "__init__.py") and value == want


@pytest.mark.xdist_group("pip")
@pytest.mark.skipif(CURRENT, reason="builds in build/pip, which one run at a time may use; the build takes "
                                    "its numpy and pybind11 from the registry whatever stack runs the tests")
def test_pip_wheel_in_the_clone_is_the_wheel_the_build_makes(tmp_path):
    """`pip wheel .` with build isolation (numpy 2 and pybind11 from the registry, pinned by the
    backend) gives the very bytes scripts/build put in dist/, METADATA with the package's
    description included."""
    built = the_wheel()
    run = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "--disable-pip-version-check",
                          "-w", str(tmp_path), str(ROOT)], capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    made = tmp_path / built.name
    assert hashlib.sha256(made.read_bytes()).hexdigest() == hashlib.sha256(built.read_bytes()).hexdigest()
    with zipfile.ZipFile(made) as z:
        metadata = z.read(f"{built.name.split('-')[0]}-{built.name.split('-')[1]}.dist-info/METADATA").decode()
    head, _, description = metadata.partition("\n\n")
    assert "Summary: " in head and "Requires-Dist: numpy>=1.24" in head
    assert description.startswith("# kelmora\n") and "ufunc" in description
