# Sourced by the scripts that run a module of the tools from this checkout: PYTHON, and PYTHONPATH
# with the package roots that pyproject.toml lists (its pytest pythonpath), ahead of the caller's.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
# Worked out once per shell and checkout (a Python start): build_all sources this again.
if [ "${pythonpath_roots_of:-}" != "$root" ]; then
  pythonpath_roots=$("$PYTHON" "$root/scripts/pythonpath.py")
  pythonpath_roots_of=$root
fi
roots=$pythonpath_roots
case ":${PYTHONPATH:-}:" in
  *":$roots:"*) ;;  # sourced before
  *) PYTHONPATH=$roots${PYTHONPATH:+:$PYTHONPATH} ;;
esac
export PYTHONPATH
# Debian's unicorn and capstone import distutils as they load. setuptools' own copy (the default
# its .pth file installs at every start) makes that import unmap memory about a thousand times;
# the standard library's, a dozen (docs/developer.md, "Cost of a process"). This is setuptools'
# switch for it, read as each Python process starts.
export SETUPTOOLS_USE_DISTUTILS=stdlib
