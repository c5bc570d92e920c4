"""pythonpath.py: the PYTHONPATH that runs the tools from this checkout, for scripts/python.sh and
cmake/python.cmake: the package roots that pyproject.toml lists as pytest's pythonpath, made
absolute, joined by ':'."""
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

with open(ROOT / "pyproject.toml", "rb") as f:
    roots = tomllib.load(f)["tool"]["pytest"]["ini_options"]["pythonpath"]
print(":".join(str(ROOT / r) for r in roots), end="")
