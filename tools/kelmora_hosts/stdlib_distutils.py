"""Imported before unicorn and capstone: gives them the standard library's distutils.

Debian's unicorn and capstone import distutils.sysconfig, only to look for their libraries.
Through setuptools' distutils shim, with pkg_resources beside it, that import unmaps memory about
a thousand times (the standard library's: about ten) and takes 0.2 s more of every process that
imports them: each xdist worker, each nested run's fork server, each kelmora-call. On the virtual
machines here unmapping is dear and is not done on two CPUs at once, so under load it costs far
more. Python 3.11 still ships distutils (Debian: python3-distutils, which pip and setuptools
depend on); where it is missing, the shim's is imported as before.
"""
import sys
import warnings

if "distutils" not in sys.modules:
    _shims = [f for f in sys.meta_path if type(f).__module__ == "_distutils_hack"]
    for _shim in _shims:
        sys.meta_path.remove(_shim)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # distutils' own, on import
            import distutils.sysconfig  # noqa: F401
    except ImportError:
        pass
    finally:
        sys.meta_path[0:0] = _shims
