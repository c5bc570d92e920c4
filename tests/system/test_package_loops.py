"""The ufuncs' loops: the table's own loop on contiguous and strided arrays, and the checked loops
(an int argument given as int64, as a Python int or as floats; a double one as int64, as a long
double or as a Python int), at every length around the checked loops' chunk of 256 values. Each
gives the table's cases bit for bit, refuses by name a value no DLL call could take wherever it
sits, runs with the GIL released, and raises its refusal with the GIL taken back."""
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, strategies as st

import strategies
from helpers import cases_by_export, functions
import kelmora_tables as tables
from kelmora_oracles import compare, reference
from native import PACKAGE, module_of, package
from test_road_lanes import lane_widths

CHUNK = 256  # the checked loops convert this many values at a time
LENGTHS = [1, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK + 3]


def columns(export, cases, length, int_dtype):
    """The cases repeated to `length` rows, one contiguous array per argument: the doubles as
    float64, the ints as int_dtype."""
    rows = [cases[i % len(cases)] for i in range(length)]
    return rows, [np.array([r.args[k] for r in rows], dtype=int_dtype if t == "int" else np.float64)
                  for k, t in enumerate(export.arg_types)]


@pytest.mark.parametrize("int_dtype", [np.int32, np.int64, np.float64, np.uint32], ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("library", tables.libraries())
def test_every_case_through_each_loop_at_every_length(library, int_dtype):
    """Contiguous arrays of the cases (the table's loop for int32 ints, a checked one for the
    others) at each lane width the CPU has (the contiguous loops are vectorized: every length
    leaves another remainder), and the same arrays taken every other element (strided)."""
    module = module_of(package(), library)
    bad = []
    for lanes, (export, cases) in ((w, c) for w in lane_widths() for c in cases_by_export(library)):
        package()._kelmora.set_lanes(lanes)
        if int_dtype is np.uint32 and any(c.args[k] < 0 for c in cases for k, t in enumerate(export.arg_types)
                                          if t == "int"):
            cases = [c for c in cases if all(c.args[k] >= 0 for k, t in enumerate(export.arg_types) if t == "int")]
        if not cases:
            continue
        f = getattr(module, export.name)
        for length in LENGTHS:
            rows, args = columns(export, cases, length, int_dtype)
            got = f(*args)
            bad += [f"{export.name} {lanes} lanes {np.dtype(int_dtype).name} length {length} row {i}: {c.args} expected "
                    f"{compare.show(c.expected)}, got {compare.show(r)}"
                    for i, (c, r) in enumerate(zip(rows, got.tolist())) if not compare.same(c.expected, r)]
            wide = [np.repeat(a, 2)[::2] for a in args]
            assert not wide[0].flags.c_contiguous or length == 1
            again = f(*wide)
            assert again.tobytes() == got.tobytes(), f"{export.name}: strided differs from contiguous"
    package()._kelmora.set_lanes(0)
    assert not bad, "\n".join(bad[:20])


@pytest.mark.parametrize("where", [0, CHUNK - 1, CHUNK, 2 * CHUNK + 2])
@pytest.mark.parametrize("what, x, message", [
    ("int64", 2**40, r"^x: 1099511627776 is not a whole number within 32 bits"),
    ("float", 2.5, r"^x: 2.5 is not a whole number within 32 bits"),
    ("float NaN", np.nan, r"^x: nan is not a whole number within 32 bits"),
])
def test_a_value_out_of_range_is_refused_wherever_it_sits(what, x, message, where):
    """One bad int among good ones, at the start, end or edge of a chunk."""
    good = np.arange(2 * CHUNK + 3, dtype=np.int64 if what == "int64" else np.float64)
    good[where] = x
    with pytest.raises(ValueError, match=message):
        package().indicator.SUMx_ch(0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, good)


def test_double_arguments_given_as_integers_or_long_doubles():
    """A double argument as a Python int, an int64 array (alone, or beside float arrays) or a long
    double: taken when it is a double exactly, refused when not."""
    ind = package().indicator
    sum_y = lambda v, y=np.float64(0.25): ind.SUMy_ch(0.0, v, 0.0, 0.0, 0.0, 0.0, y, 1)  # noqa: E731
    n = 2 * CHUNK + 1
    ints = np.arange(-CHUNK, n - CHUNK, dtype=np.int64) * 2**40
    for given, y in [(0, 0.25), (-7, 0.25), (2**53, 0.25), (ints, 0.25), (ints, np.arange(n, dtype=np.int64)),
                     (ints, np.full(n, 0.25)), (np.longdouble(0.1), 0.25), (np.longdouble(2.0**60), 0.25)]:
        want = np.asarray(given, dtype=np.float64) + np.asarray(y, dtype=np.float64)  # exact operands
        assert sum_y(given, y).tobytes() == np.asarray(want).tobytes(), (given, y)
    big = ints.copy()
    big[CHUNK] = 2**53 + 1
    for given, y, message in [(big, 0.25, r"^sum_y: 9007199254740993 is not a double exactly"),
                              (big, np.arange(n), r"^sum_y: 9007199254740993 is not a double exactly"),
                              (np.longdouble(1) + np.finfo(np.longdouble).eps, 0.25,
                               r"^sum_y: 1\.0+1\d* is not a double exactly \(more precision than a double\)")]:
        with pytest.raises(ValueError, match=message):
            sum_y(given, y)


def test_checked_loops_release_the_gil_and_take_it_back_to_refuse():
    """numpy releases the GIL around a loop of many values unless the loop says it needs the
    Python API. The checked loops do not: they run without it, like the table's own, and a
    refusal takes it back to raise. Run in a child, where a refusal raised without the GIL
    would crash the interpreter rather than the test run."""
    program = f"""
import sys
sys.path.insert(0, {str(PACKAGE)!r})
import numpy as np
import kelmora
from kelmora import _kelmora
x = np.arange(100_000, dtype=np.int64)
kelmora.indicator.SUMx_ch(0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, x)
print("int64 loop held the GIL:", _kelmora.checked_loop_held_gil())
kelmora.indicator.SUMy_ch(0.0, 0, 0.0, 0.5, 0.0, 0.0, np.arange(100_000, dtype=np.int64), x)
print("int64 doubles loop held the GIL:", _kelmora.checked_loop_held_gil())
x[77_777] = 2**33
for attempt in range(3):
    try:
        kelmora.indicator.SUMx_ch(0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, x)
    except ValueError as e:
        print("refused:", e)
print("held the GIL:", _kelmora.checked_loop_held_gil())
"""
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["int64 loop held the GIL: 0", "int64 doubles loop held the GIL: 0",
                                       *["refused: x: 8589934592 is not a whole number within 32 bits"] * 3,
                                       "held the GIL: 0"]


def test_signature_and_dtype_name_the_tables_own_loop_only():
    """signature= or dtype= with the table's own types is taken for arguments of those types;
    numpy would cast any other argument to them by its own rules (an int64 into an int32 wraps:
    2**40 + 3 becomes 3), so a signature that fixes an operand is refused for any other, as is any
    other signature. dtype= fixes the result alone: the operands reach their own checked loop,
    which takes an int64 within 32 bits (polars passes dtype="d" with its int64 columns) and
    refuses one beyond."""
    ind = package().indicator
    f = ind.SUMx_ch
    own = "dddddddi->d"
    assert f.types[0] == own
    # Long double comes in for double arguments only (taken when it is a double exactly).
    assert all(c != "g" or own[k] == "d" for t in f.types for k, c in enumerate(t.split("->")[0]))
    args = (0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0)
    for kwargs in ({"signature": own}, {"dtype": np.float64}, {"signature": (None,) * 7 + (np.int32, None)}):
        assert f(*args, np.int32(3), **kwargs) == 3.5
        if "dtype" in kwargs:
            assert f(*args, np.array([3, -7]), **kwargs).tolist() == [3.5, -6.5]
            with pytest.raises(ValueError, match=r"^x: 1099511627779 is not a whole number within 32 bits"):
                f(*args, np.array([2**40 + 3]), **kwargs)
            continue
        with pytest.raises(TypeError, match=r"^SUMx_ch takes no dtype= or signature= but its own, 'dddddddi->d'.*"
                                            r"x is of dtype int64"):
            f(*args, np.array([2**40 + 3]), **kwargs)
    with pytest.raises(TypeError, match=r"no dtype= or signature= but its own"):
        f(*args, np.int32(3), dtype=np.float32)


@pytest.mark.parametrize("export", functions())
@given(data=st.data())
def test_batches_of_drawn_arguments_give_the_models_results(export, data):
    """Batches of drawn arguments (every bit pattern, the edges) of a length around the lanes,
    one contiguous array per argument, through the table's loop at each lane width, and the int
    arguments as int64 through the checked one: each result is the reference model's."""
    rows = data.draw(st.lists(strategies.arguments(export), min_size=1, max_size=3 * 8 + 3), label="rows")
    columns = [np.array([r[k] for r in rows], dtype=np.int32 if t == "int" else np.float64)
               for k, t in enumerate(export.arg_types)]
    wide = [c.astype(np.int64) if t == "int" else c for c, t in zip(columns, export.arg_types)]
    f = getattr(module_of(package(), export.library), export.name)
    want = [reference.evaluate(export, r) for r in rows]
    try:
        for lanes in lane_widths():
            package()._kelmora.set_lanes(lanes)
            for args, how in ((columns, "as the table's types"), (wide, "ints as int64")):
                got = f(*args).tolist()
                bad = [f"{export.name}{tuple(r)}: expected {compare.show(w)}, got {compare.show(g)}"
                       for r, w, g in zip(rows, want, got) if not compare.same(w, g)]
                assert not bad, f"{lanes} lanes, {how}:\n" + "\n".join(bad[:10])
    finally:
        package()._kelmora.set_lanes(0)
