"""The build backend of pyproject.toml: the wheel scripts/build makes, built by CMake in
build/pip (without the core's unit tests) and copied to where pip asks. Only wheels are offered;
an sdist is the repository itself.

With build isolation (pip's default), pip installs what get_requires_for_build_wheel names: numpy
and pybind11 in the versions python/constraints.txt pins, which scripts/build builds against too,
so that both give the same bytes; cmake and ninja from the registry only where the machine has
none. An editable install builds the compiled module in build/pip and points `kelmora` at the
sources (python/kelmora) with the build's module and generated files beside them: a change to
a .py file shows at the next import, one to the C++ after `pip install -e .` again."""
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "pip"
BUILT_PACKAGE = BUILD / "python" / "kelmora"


def _pinned(*names: str) -> list[str]:
    text = (ROOT / "python" / "constraints.txt").read_text()
    return [re.search(rf"^{name}==\S+$", text, re.M)[0] for name in names]


def get_requires_for_build_wheel(config_settings=None):
    tools = [name for name in ("cmake", "ninja") if shutil.which(name) is None]
    return _pinned("numpy", "pybind11") + tools


get_requires_for_build_editable = get_requires_for_build_wheel


def _run(*command: str) -> None:
    try:
        subprocess.run(command, cwd=ROOT, check=True, stdout=sys.stderr)
    except FileNotFoundError:
        sys.exit(f"kelmora: {command[0]} not found; install cmake and ninja-build (see pyproject.toml)")
    except subprocess.CalledProcessError as e:
        sys.exit(f"kelmora: {' '.join(command[:3])} ... failed with exit code {e.returncode}")


def _staged(source: Path, folder: Path) -> Path:
    """source's files copied into folder, those whose bytes differ only (the others keep their
    times): pip's isolated environment is a new temporary folder each time, and headers from a
    new path would make ninja compile everything again."""
    for f in source.rglob("*"):
        if f.is_file() and "__pycache__" not in f.parts:
            to = folder / f.relative_to(source)
            if not to.exists() or to.read_bytes() != f.read_bytes():
                to.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(f, to)
    return folder


def _build(target: str) -> None:
    """CMake in build/pip for this interpreter, against the numpy and pybind11 it imports (pip's
    isolated ones), whose headers and CMake files are staged in build/pip first; another
    interpreter may have configured the folder before, so every path is given each time."""
    try:
        import numpy
        import pybind11
    except ImportError as e:
        sys.exit(f"kelmora: the build needs {e.name} (pip installs it unless --no-build-isolation is given: "
                 f"then `pip install {' '.join(_pinned('numpy', 'pybind11'))}` first)")
    numpy_include = _staged(Path(numpy.get_include()), BUILD / "staged" / "numpy-include")
    pybind11_root = _staged(Path(pybind11.__file__).parent, BUILD / "staged" / "pybind11")
    _run("cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", f"-DPython3_EXECUTABLE={sys.executable}",
         f"-DPython3_INCLUDE_DIR={sysconfig.get_paths()['include']}", f"-DPython3_NumPy_INCLUDE_DIR={numpy_include}",
         f"-Dpybind11_DIR={pybind11_root / 'share' / 'cmake' / 'pybind11'}", "-DKELMORA_UNIT_TESTS=OFF")
    for stale in (BUILD / "dist").glob("kelmora-*.whl"):  # another version's or tag's: one wheel is made
        stale.unlink()
    _run("cmake", "--build", str(BUILD), "--target", target)


def _the_wheel() -> Path:
    wheels = sorted((BUILD / "dist").glob("kelmora-*.whl"))
    if len(wheels) != 1:
        sys.exit(f"kelmora: expected one wheel in {BUILD / 'dist'}, found {len(wheels)}")
    return wheels[0]


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _build("wheel")
    built = _the_wheel()
    os.makedirs(wheel_directory, exist_ok=True)
    shutil.copy2(built, Path(wheel_directory) / built.name)
    return built.name


# Put into site-packages by the editable wheel's .pth file: `kelmora` found last, as any
# installed package is, with its modules taken from the sources first and then from the build.
FINDER = '''import importlib.util
import sys

SOURCES, BUILT = {sources!r}, {built!r}


class KelmoraEditable:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != "kelmora":
            return None
        return importlib.util.spec_from_file_location(name, SOURCES + "/__init__.py",
                                                      submodule_search_locations=[SOURCES, BUILT])


if not any(f is KelmoraEditable for f in sys.meta_path):
    sys.meta_path.append(KelmoraEditable)
'''


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """The full wheel's name and dist-info, with the finder and its .pth file for contents."""
    _build("wheel")
    built = _the_wheel()
    info = "-".join(built.name.split("-")[:2]) + ".dist-info"
    finder = FINDER.format(sources=str(ROOT / "python" / "kelmora"), built=str(BUILT_PACKAGE))
    members = {"__editable___kelmora_finder.py": finder.encode(),
               "__editable___kelmora.pth": b"import __editable___kelmora_finder\n"}
    with zipfile.ZipFile(built) as z:
        for member in ("METADATA", "WHEEL", "LICENSE"):
            members[f"{info}/{member}"] = z.read(f"{info}/{member}")
    record = "".join(f"{m},sha256={_digest(d)},{len(d)}\n" for m, d in members.items()) + f"{info}/RECORD,,\n"
    members[f"{info}/RECORD"] = record.encode()
    os.makedirs(wheel_directory, exist_ok=True)
    with zipfile.ZipFile(Path(wheel_directory) / built.name, "w", zipfile.ZIP_DEFLATED) as z:
        for m, d in members.items():
            z.writestr(m, d)
    return built.name


def _digest(data: bytes) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
