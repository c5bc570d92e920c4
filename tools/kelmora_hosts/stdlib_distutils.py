"""Imported before unicorn and capstone: gives them the standard library's distutils.

Debian's unicorn and capstone import distutils.sysconfig as they are imported (unicorn
pkg_resources too). Through setuptools' distutils shim, importing both unmaps memory about 1,400
times (with the standard library's distutils: 14) and takes 0.2 s more of every process that
imports them: each xdist worker, each nested run's fork server, each kelmora-call. On the virtual
machines here unmapping is dear and is not done on two CPUs at once, so under load it costs far
more. Python 3.11 still ships distutils (Debian: python3-distutils, which pip and setuptools
depend on); where it is missing, the shim's is imported as before. The shim's finder is set
aside for this one import and put back where it was.
"""
import sys
import warnings

if "distutils" not in sys.modules:
    _shims = [(i, f) for i, f in enumerate(sys.meta_path) if type(f).__module__ == "_distutils_hack"]
    for _, _shim in _shims:
        sys.meta_path.remove(_shim)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # distutils' own, on import
            import distutils.sysconfig  # noqa: F401
    except ImportError:
        pass
    finally:
        for _at, _shim in _shims:
            sys.meta_path.insert(_at, _shim)
