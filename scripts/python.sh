# Sourced by the scripts that run a module of the tools from this checkout: PYTHON, and PYTHONPATH
# with the package roots that pyproject.toml lists (its pytest pythonpath), ahead of the caller's.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
PYTHONPATH=$("$PYTHON" -c 'import sys, tomllib
with open(sys.argv[1] + "/pyproject.toml", "rb") as f:
    roots = tomllib.load(f)["tool"]["pytest"]["ini_options"]["pythonpath"]
print(":".join(f"{sys.argv[1]}/{r}" for r in roots))' "$root")${PYTHONPATH:+:$PYTHONPATH}
export PYTHONPATH
