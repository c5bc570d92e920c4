"""The build backend of pyproject.toml: the wheel scripts/build makes, built by CMake in
build/pip (without the core's unit tests) and copied to where pip asks. Only a wheel is offered;
an sdist is the repository itself."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "pip"


def _run(*command: str) -> None:
    try:
        subprocess.run(command, cwd=ROOT, check=True, stdout=sys.stderr)
    except FileNotFoundError:
        sys.exit(f"kelmora: {command[0]} not found; install cmake and ninja-build (see pyproject.toml)")
    except subprocess.CalledProcessError as e:
        sys.exit(f"kelmora: {' '.join(command[:3])} ... failed with exit code {e.returncode}")


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _run("cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", f"-DPython3_EXECUTABLE={sys.executable}",
         "-DKELMORA_UNIT_TESTS=OFF")
    _run("cmake", "--build", str(BUILD), "--target", "wheel")
    wheels = sorted((BUILD / "dist").glob("kelmora-*.whl"))
    if len(wheels) != 1:
        sys.exit(f"kelmora: expected one wheel in {BUILD / 'dist'}, found {len(wheels)}")
    os.makedirs(wheel_directory, exist_ok=True)
    shutil.copy2(wheels[0], Path(wheel_directory) / wheels[0].name)
    return wheels[0].name
