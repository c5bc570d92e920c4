"""The native edition (libkelmora.so, libkelmora_exit.so) and the Python package give the DLLs'
bits: every case of the table, in the default MXCSR and in every hostile one, through the
libraries and through the package as scalars and as arrays; and the libraries show exactly the
table's names, import nothing and need no other library."""
import subprocess

import numpy as np
import pytest

from helpers import cases_by_export, mxcsr_kept
from kelmora_tables import states
import kelmora_tables as tables
from kelmora_oracles import compare, hardening
from native import call_native, library_path, load, module_of, package, under_mxcsr

STATES = {s.name: s.mxcsr for s in states.for_x87(False, states.SHORT)}


def failures(export, results) -> list[str]:
    return [f"cases.tsv:{c.line} {export.name}{c.args}: expected {compare.show(c.expected)}, got {compare.show(r)}"
            for c, r in results if not compare.same(c.expected, r)]


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("library", tables.libraries())
def test_native_library_gives_every_case(library, state):
    lib, mxcsr = load(library), STATES[state]
    bad = []
    for export, cases in cases_by_export(library):
        for c in cases:
            result, after = call_native(lib, export, c.args, mxcsr)
            bad += failures(export, [(c, result)])
            if not mxcsr_kept(mxcsr, after):
                bad.append(f"{export.name}: MXCSR {mxcsr:#x} came back as {after:#x}")
    assert not bad, "\n".join(bad)


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("library", tables.libraries())
def test_package_gives_every_case_as_scalars_and_as_arrays(library, state):
    kelmora, mxcsr = package(), STATES[state]
    module = module_of(kelmora, library)
    bad = []
    for export, cases in cases_by_export(library):
        f = getattr(module, export.name)
        for c in cases:
            result, after = under_mxcsr(kelmora, mxcsr, lambda: f(*c.args))
            assert type(result) is (np.int32 if export.result == "int" else np.float64)
            bad += failures(export, [(c, result.item())])
            if not mxcsr_kept(mxcsr, after):
                bad.append(f"{export.name}: MXCSR {mxcsr:#x} came back as {after:#x}")
        # All of its cases in one call: a column per argument; one the cases share goes in as a
        # scalar and is broadcast.
        columns = [np.array(col, dtype=np.int32 if t == "int" else np.float64)
                   for t, col in zip(export.arg_types, zip(*(c.args for c in cases)))]
        columns = [col[0] if len(set(col.tobytes()[i:i + col.itemsize] for i in range(0, col.nbytes, col.itemsize))) == 1
                   else col for col in columns]
        result, after = under_mxcsr(kelmora, mxcsr, lambda: f(*columns))
        assert result.shape == (len(cases),)
        bad += failures(export, zip(cases, result.tolist()))
        assert mxcsr_kept(mxcsr, after), f"{export.name} over arrays: MXCSR {mxcsr:#x} came back as {after:#x}"
    assert not bad, "\n".join(bad)


def nm(path, *options) -> list[str]:
    out = subprocess.run(["nm", "-D", *options, str(path)], capture_output=True, text=True, check=True).stdout
    return out.split("\n")[:-1]


@pytest.mark.parametrize("library", tables.libraries())
def test_native_library_shows_exactly_the_table_and_imports_nothing(library):
    path = library_path(library)
    load(library)  # built, and loadable
    symbols = {line.split()[2]: int(line.split()[0], 16) for line in nm(path, "--defined-only")}
    exports = tables.exports_of(library)
    assert set(symbols) == set(exports)
    for e in exports.values():
        assert symbols[e.name] == symbols[e.serves], f"{e.name} is not {e.serves}"
    assert len({symbols[e.serves] for e in exports.values()}) == len({e.serves for e in exports.values()})
    assert nm(path, "--undefined-only") == []
    dynamic = subprocess.run(["readelf", "-d", "-l", str(path)], capture_output=True, text=True, check=True).stdout
    assert "(NEEDED)" not in dynamic and "TEXTREL" not in dynamic
    assert "RWE" not in dynamic  # no segment both writable and executable


# rule (tools/kelmora_oracles/hardening.py) -> the value each library's ELF must show. No NEEDED,
# TEXTREL or RWE segment: held by the test above.
ELF_EXPECTED = {
    "writable sections outside RELRO": [],  # after relocation, nothing in the library is writable
    "IBT": True,  # the property notes survive only if every object linked in has them
    "SHSTK": True,
    "BIND_NOW": True,  # and so the whole of RELRO is read-only before any call
    "stack": "RW",
}


@pytest.mark.parametrize("rule", ELF_EXPECTED)
@pytest.mark.parametrize("library", tables.libraries())
def test_native_library_is_hardened(library, rule):
    load(library)  # built
    assert hardening.ELF_RULES[rule](library_path(library)) == ELF_EXPECTED[rule]


def test_package_refuses_what_no_call_could_take():
    kelmora = package()
    ind, ex = kelmora.indicator, kelmora.exit
    sums = (0.0,) * 6
    refused = [
        (ValueError, "whole number", lambda: ind.SUMx_ch(*sums, 0.0, 1.5)),
        (ValueError, "whole number", lambda: ind.SUMx_ch(*sums, 0.0, np.array([1.0, np.nan]))),
        (ValueError, "whole number", lambda: ex.exrsi_ch(0.0, 0.5, 0.2, 2**31)),
        (ValueError, "whole number", lambda: ex.exrsi_ch(0.0, 0.5, 0.2, np.array([-2**31 - 1]))),
        (ValueError, "whole number", lambda: ex.c_ch(*sums, np.inf)),
        (ValueError, "2\\*\\*53", lambda: ind.SUMy_ch(0.0, 2**53 + 1, *sums[2:], 0.0, 1)),
        (TypeError, "dtype", lambda: ind.SUMy_ch(0.0, "1.0", *sums[2:], 0.0, 1)),
        (TypeError, "dtype", lambda: ind.SUMy_ch(0.0, np.array([1 + 2j]), *sums[2:], 0.0, 1)),
        (ValueError, "not a double exactly",
         lambda: ind.SUMy_ch(0.0, np.longdouble(1) + np.finfo(np.longdouble).eps, *sums[2:], 0.0, 1)),
        (ValueError, "broadcast", lambda: ind.SUMy_ch(0.0, np.zeros(3), *sums[2:], np.zeros(4), 1)),
        (TypeError, "argument", lambda: ind.SUMy_ch(0.0)),
        (ValueError, "differ in length", lambda: kelmora.road([1.0, 2.0], [1])),
        (ValueError, "whole number", lambda: kelmora.road([1.0, 2.0], [1, 2.5])),
        (ValueError, "2-D block", lambda: kelmora.road(np.zeros((2, 2, 2)))),
        (ValueError, "at least 1", lambda: kelmora.road([1.0], window=0)),
        (TypeError, "whole number of rows", lambda: kelmora.road([1.0], window=2.0)),
        (ValueError, "x and window", lambda: kelmora.road([1.0, 2.0], [3, 4], window=2)),
        (TypeError, "dtype", lambda: kelmora.road(np.array(["a"]))),
        # y as road() takes it: a double exactly, on both sides of zero, and never a wider float rounded
        (ValueError, "2\\*\\*53", lambda: kelmora.road(np.array([1, 2**53 + 1]))),
        (ValueError, "2\\*\\*53", lambda: kelmora.road(np.array([1, -2**53 - 1]))),
        (TypeError, "at most 64 bits", lambda: kelmora.road(np.array([1.0, 2.0], dtype=np.longdouble))),
    ]
    for error, message, call in refused:
        with pytest.raises(error, match=message):
            call()

