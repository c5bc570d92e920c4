"""The package's exports as numpy ufuncs: each holds to its row of the export table; an argument
the DLL could not take is refused by name, whatever its dtype, and never wrapped or rounded; and
what numpy's protocol gives (broadcasting, out=, where=, pandas, masked and dask arrays) comes
through with the DLL's bits. Expected values are plain Python arithmetic on exact operands."""
import numpy as np
import pytest

from helpers import mxcsr_kept
from kelmora_oracles import compare, reference
from kelmora_tables import states
import kelmora_tables as tables
from native import module_of, package, under_mxcsr

LETTER = {"double": "d", "int": "i"}  # numpy's type characters of float64 and int32
PYTHON_TYPE = {"double": "float", "int": "int"}
SUMS = (0.0,) * 6


def sum_x(x, base=0.5):
    """SUMx_ch of (base, x): base + x, the sum of an x, with every other argument zero."""
    return package().indicator.SUMx_ch(np.nan, 0.0, 0.0, base, 0.0, 0.0, 0.0, x)


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("export", tables.read_exports(), ids=lambda e: f"{e.library}.{e.name}")
def test_every_ufunc_holds_to_its_row_of_the_table(export):
    f = getattr(module_of(package(), export.library), export.name)
    assert isinstance(f, np.ufunc)
    assert f.__name__ == export.name
    assert (f.nin, f.nout) == (len(export.args), 1)
    own = "".join(LETTER[t] for t in export.arg_types) + "->" + LETTER[export.result]
    assert f.types[0] == own, "the first loop is the table's own types"
    assert all(t.endswith("->" + LETTER[export.result]) for t in f.types)
    line = f"{export.name}({', '.join(export.arg_names)}) -> {PYTHON_TYPE[export.result]}"
    assert line in f.__doc__.split("\n")
    assert export.returns in " ".join(f.__doc__.split())


@pytest.mark.parametrize("library", tables.libraries())
def test_modules_show_only_the_exports(library):
    module = module_of(package(), library)
    assert dir(module) == sorted(tables.exports_of(library)) == sorted(module.__all__)


# (what, the int argument x): each is not a whole number within 32 bits, whatever its dtype.
NOT_INT32 = [
    ("uint32 2**31", np.array([7, 2**31], dtype=np.uint32)),
    ("uint32 2**32-1", np.uint32(2**32 - 1)),
    ("int64 2**31", np.array([2**31])),
    ("int64 -2**31-1", np.array([-2**31 - 1])),
    ("uint64 2**63", np.array([2**63], dtype=np.uint64)),
    ("Python int 2**31", 2**31),
    ("float 1.5", 1.5),
    ("float NaN", np.array([1.0, np.nan])),
    ("float inf", np.inf),
    ("float32 2**31", np.float32(2**31)),
    ("float 2**31-0.5", 2**31 - 0.5),
]


@pytest.mark.parametrize("what,x", NOT_INT32, ids=[w for w, _ in NOT_INT32])
def test_an_int_argument_beyond_32_bits_or_not_whole_is_refused_by_name(what, x):
    with pytest.raises(ValueError, match=r"^x: .* is not a whole number within 32 bits"):
        sum_x(x)


# (what, the int argument x, its value): each is a whole number within 32 bits, taken exactly.
INT32 = [
    ("int32", np.int32(-7), -7),
    ("int8", np.int8(-128), -128),
    ("uint16", np.uint16(65535), 65535),
    ("uint32 2**31-1", np.uint32(2**31 - 1), 2**31 - 1),
    ("int64 -2**31", np.int64(-2**31), -2**31),
    ("uint64 2**31-1", np.uint64(2**31 - 1), 2**31 - 1),
    ("Python int", 123456789, 123456789),
    ("float 2**31-1", 2147483647.0, 2**31 - 1),
    ("float -0.0", -0.0, 0),
    ("float32 3", np.float32(3.0), 3),
]


@pytest.mark.parametrize("what,x,value", INT32, ids=[w for w, _, _ in INT32])
def test_an_int_argument_of_any_dtype_is_taken_exactly(what, x, value):
    assert bits(sum_x(x)) == bits(0.5 + value)


def test_a_double_argument_that_is_an_integer_must_be_a_double_exactly():
    y = lambda sum_y: package().indicator.SUMy_ch(0.0, sum_y, *SUMS[2:], 0.0, 1)  # noqa: E731
    for big in (np.array([2**53 + 1], dtype=np.uint64), np.array([2**53 + 1]), 2**53 + 1, np.int64(-2**53 - 1)):
        with pytest.raises(ValueError, match=r"^sum_y: -?9007199254740993 is not a double exactly"):
            y(big)
    # Integers that are doubles exactly are taken as they are, beyond 2**53 too.
    for exact in (2**53, 2**53 + 2, -2**62, np.uint64(2**63)):
        assert bits(y(np.array(exact))) == bits(float(exact))


# (what, argument, the error): no value of these dtypes is a number a DLL takes.
NOT_NUMBERS = [
    ("bool for an int", lambda ind: ind.SUMx_ch(*SUMS, 0.0, True), r"^x: .*got dtype bool"),
    ("bool for a double", lambda ind: ind.SUMy_ch(0.0, np.array([True]), *SUMS[2:], 0.0, 1), r"^sum_y: .*dtype bool"),
    ("complex", lambda ind: ind.SUMy_ch(0.0, 1 + 2j, *SUMS[2:], 0.0, 1), r"^sum_y: .*complex128"),
    ("long double for an int", lambda ind: ind.SUMx_ch(*SUMS, 0.0, np.longdouble(1)), r"^x: .*float128"),
    ("string", lambda ind: ind.SUMy_ch(0.0, "1.0", *SUMS[2:], 0.0, 1), r"^sum_y: .*<U3"),
    ("object", lambda ind: ind.SUMy_ch(0.0, np.array([1.0, None]), *SUMS[2:], 0.0, 1),
     r"^sum_y: .*object; .*to_numpy\(dtype=float, na_value=np.nan\)"),
    ("datetime", lambda ind: ind.SUMy_ch(0.0, np.datetime64("2024-01-01"), *SUMS[2:], 0.0, 1), r"^sum_y: .*datetime64"),
    ("dtype=", lambda ind: ind.SUMy_ch(0.0, 1.0, *SUMS[2:], 0.0, 1, dtype=np.float32), r"no dtype="),
]


@pytest.mark.parametrize("what,call,message", NOT_NUMBERS, ids=[w for w, _, _ in NOT_NUMBERS])
def test_a_dtype_that_holds_no_number_is_refused_by_name(what, call, message):
    with pytest.raises(TypeError, match=message):
        call(package().indicator)


def test_broadcasting_out_and_where_come_through_numpy():
    x = np.arange(-2, 2, dtype=np.int32)
    base = np.array([[0.25], [1e300], [-3.5]])
    got = sum_x(x, base)
    assert got.shape == (3, 4)
    assert (bits(got) == bits([[b + float(k) for k in x.tolist()] for b in base[:, 0].tolist()])).all()
    # A zero-stride argument, as broadcast_to gives it, is taken as it is.
    wide = np.broadcast_to(np.float64(0.75), (5,))
    assert (bits(sum_x(np.int32(2), wide)) == bits(2.75)).all()
    out = np.full(4, -1.0)
    where = np.array([True, False, True, False])
    result = package().indicator.SUMx_ch(np.nan, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, x, out=out, where=where)
    assert result is out
    assert (bits(out) == bits([-1.5, -1.0, 0.5, -1.0])).all()


def test_pandas_masked_and_dask_arguments_keep_what_they_carry():
    pd = pytest.importorskip("pandas")
    index = pd.date_range("2024-01-01", periods=3)
    series = pd.Series([1.0, 2.0, 3.0], index=index)
    got = sum_x(np.int32(1), series)
    assert isinstance(got, pd.Series) and got.index.equals(index)
    assert (bits(got.to_numpy()) == bits([2.0, 3.0, 4.0])).all()

    masked = np.ma.masked_array([1.0, 2.0, 3.0], mask=[False, True, False])
    got = sum_x(np.int32(1), masked)
    assert isinstance(got, np.ma.MaskedArray) and got.mask.tolist() == [False, True, False]
    assert (bits(got.compressed()) == bits([2.0, 4.0])).all()

    # Nullable pandas columns: a missing value stays missing; the others are computed.
    got = sum_x(np.int32(1), pd.Series([1.0, None, 3.0], dtype="Float64"))
    assert got.isna().tolist() == [False, True, False]
    assert (bits(got[[0, 2]].to_numpy(dtype=float)) == bits([2.0, 4.0])).all()
    got = sum_x(pd.Series([1, None, -3], dtype="Int32"))
    assert got.isna().tolist() == [False, True, False]
    assert (bits(got[[0, 2]].to_numpy(dtype=float)) == bits([1.5, -2.5])).all()

    da = pytest.importorskip("dask.array")
    lazy = da.from_array(np.arange(6.0), chunks=2)
    got = sum_x(np.int32(1), lazy)
    assert isinstance(got, da.Array), "a dask array stays lazy"
    assert (bits(got.compute()) == bits(np.arange(6.0) + 1.0)).all()


@pytest.mark.parametrize("state", states.for_x87(False, states.SHORT), ids=lambda s: s.name)
def test_checked_loops_keep_the_callers_mxcsr(state):
    """The checked loops (an int argument as int64, a double one as uint64) run under the guard,
    and so does a call with a masked argument."""
    kelmora, mxcsr = package(), state.mxcsr
    y = np.array([3, 2**53], dtype=np.uint64)
    result, after = under_mxcsr(kelmora, mxcsr, lambda: kelmora.indicator.SUMy_ch(
        0.0, np.array([0.1, 0.1]), *SUMS[2:], y, np.array([1, 2], dtype=np.int64)))
    assert mxcsr_kept(mxcsr, after), f"MXCSR {mxcsr:#x} came back as {after:#x}"
    assert (bits(result) == bits([0.1 + 3.0, 0.1 + 2.0**53])).all()
    # A masked argument: its marks are taken, and the call made again, under the guard as well.
    n = np.ma.masked_invalid([3.0, np.nan])
    result, after = under_mxcsr(kelmora, mxcsr, lambda: kelmora.indicator.c_ch(0.0, 0.0, 0.0, 0.5, 0.25, 0.0, n))
    assert mxcsr_kept(mxcsr, after), f"MXCSR {mxcsr:#x} came back as {after:#x} from a masked call"
    assert result.mask.tolist() == [False, True] and bits(result[0]) == bits(3 * 0.25 - 0.5 * 0.5)


@pytest.mark.parametrize("export", tables.read_exports(), ids=lambda e: f"{e.library}.{e.name}")
def test_every_ufunc_takes_and_gives_polars_series(export):
    """polars calls a ufunc with dtype= of the result's own dtype: taken, and the result is a
    polars Series with the bits of the same call on numpy arrays (whose bits the table holds)."""
    pl = pytest.importorskip("polars", reason="polars is not in Debian 12's stack")
    f = getattr(module_of(package(), export.library), export.name)
    ints, doubles = [3, -7, 12], [0.25, -1.5, 1e300]
    arrays = [np.array(ints if t == "int" else doubles) for t in export.arg_types]
    got = f(*[pl.Series(a) for a in arrays])
    assert isinstance(got, pl.Series)
    assert (bits(got.to_numpy()) == bits(f(*arrays))).all()


def test_dtype_is_taken_only_where_it_names_the_loops_own_result():
    """dtype= of the result's own dtype (as polars passes it), or one the result widens to
    exactly, is taken; one that would round the result is refused by name."""
    kelmora = package()
    x = np.array([3, -7], dtype=np.int32)
    assert (bits(sum_x(x, 0.0)) == bits(kelmora.indicator.SUMx_ch(np.nan, *SUMS, x, dtype="d"))).all()
    with pytest.raises(TypeError, match="SUMx_ch takes no dtype= or signature= but its own"):
        kelmora.indicator.SUMx_ch(np.nan, *SUMS, x, dtype="f")


# Values under a mark (a masked array's mask, a pandas NA, a polars null) are junk no DLL call
# could take: NaN, 1e20, beyond 32 or 53 bits. They must be neither checked nor computed, and the
# result must carry the mark. c_ch(sum_x, sum_xx, n) = n * sum_xx - sum_x * sum_x, through
# kelmora.c_ch with its other arguments zero; each case gives sum_x, sum_xx and n as data and
# marks (None: no mark), and how to wrap them.
JUNK_INT64 = 2**41 + 3  # beyond 32 bits: refused for an int, exact as a double
NAN = float("nan")


def masked(data, mask, dtype=np.float64):
    return np.ma.masked_array(np.array(data, dtype=dtype), mask=mask)


MARKED = [
    ("numpy.ma NaN (masked_invalid) in the int argument",
     lambda pd, pl: (np.array([1.5, -2.0, 3.0]), 0.25, np.ma.masked_invalid([4.0, NAN, 6.0]))),
    ("numpy.ma 1e20 (masked_greater) in the int argument",
     lambda pd, pl: (np.array([1.5, -2.0]), np.array([0.5, 8.0]), np.ma.masked_greater([3.0, 1e20], 1e19))),
    ("numpy.ma int64 beyond 32 bits in the int argument",
     lambda pd, pl: (0.75, 2.0, masked([2, JUNK_INT64, -5], [False, True, False], np.int64))),
    ("numpy.ma int64 beyond 2**53 in a double argument",
     lambda pd, pl: (masked([2**53 + 1, 3], [True, False], np.int64), 0.5, np.int32(7))),
    ("numpy.ma masks broadcast between arguments",
     lambda pd, pl: (masked([[1], [2**53 + 1], [-3]], [[False], [True], [False]], np.int64), 0.125,
                     masked([3.0, NAN, 1e20, -4.0], [False, True, True, False]))),
    ("numpy.ma.masked, the masked constant, beside an int argument of junk",
     lambda pd, pl: (np.ma.masked, 0.25, np.array([NAN, 1e20]))),
    ("numpy.ma into out= an ndarray: the masked slots are left as they were",
     lambda pd, pl: (np.array([1.5, 2.0, 3.0]), 0.25, np.ma.masked_invalid([4.0, NAN, 6.0]))),
    ("numpy.ma into out= a masked array",
     lambda pd, pl: (np.array([1.5, 2.0, 3.0]), 0.25, np.ma.masked_invalid([4.0, NAN, 6.0]))),
    ("pandas Float64 Series with NA in the int argument",
     lambda pd, pl: (np.array([1.5, 2.0, 3.0]), 0.25, pd.Series([4.0, None, 6.0], dtype="Float64",
                                                              index=[10, 20, 30]))),
    ("pandas Int64 Series whose NA sits over 2**41",
     lambda pd, pl: (0.5, 1.5, int64_na_over_junk(pd, pd.Series))),
    ("pandas Int64 array whose NA sits over 2**41",
     lambda pd, pl: (0.5, 1.5, int64_na_over_junk(pd, lambda a: a.array))),
    ("pandas arrays with NA in a double argument (Int64, over 2**53 + 1) and the int one (Float64)",
     lambda pd, pl: (int64_na_over_junk(pd, lambda s: s.array, 2**53 + 1, 0), 0.25,
                     pd.array([4.0, 5.0, None], dtype="Float64"))),
    ("polars Int64 with a null over 2**41",
     lambda pd, pl: (np.array([1.5, 2.0, 3.0]), 0.25, polars_null_over_junk(pl))),
]


def int64_na_over_junk(pd, wrap, junk=JUNK_INT64, at=1):
    """An Int64 column [2, -5, 7] with NA at `at` that holds `junk` underneath, as setting NA
    leaves it."""
    values = [2, -5, 7]
    values[at] = junk
    series = pd.Series(values, dtype="Int64")
    series[at] = pd.NA
    return wrap(series)


def polars_null_over_junk(pl):
    """A polars Int64 Series [2, null, -5] whose null holds 2**41 + 3 in its buffer (built from
    Arrow buffers, as a null read from a file may be)."""
    pa = pytest.importorskip("pyarrow")
    values = pa.py_buffer(np.array([2, JUNK_INT64, -5], dtype=np.int64).tobytes())
    validity = pa.py_buffer(np.packbits([1, 0, 1, 0, 0, 0, 0, 0], bitorder="little").tobytes())
    return pl.from_arrow(pa.Array.from_buffers(pa.int64(), 3, [validity, values]))


def marks_and_values(data):
    """An argument or result as (its marks, its values as a numpy array; junk under a mark)."""
    if np.ma.isMaskedArray(data):
        return np.ma.getmaskarray(data), np.ma.getdata(data)
    if hasattr(data, "isna"):  # pandas
        return np.asarray(data.isna()), data.to_numpy(dtype=np.float64, na_value=NAN)
    if hasattr(data, "is_null"):  # polars
        return data.is_null().to_numpy(), data.fill_null(0).to_numpy()
    return np.zeros(np.shape(data), dtype=bool), np.asarray(data)


@pytest.mark.parametrize("what,make", MARKED, ids=[w for w, _ in MARKED])
def test_values_under_a_mark_are_neither_checked_nor_computed(what, make):
    """The unmarked elements are the reference model's c_ch, bit for bit; the result is marked
    where any argument is (broadcast), as its library marks it; the marked ones are never
    reached: their junk raises nothing, and an out= ndarray keeps its old value there."""
    kind = "pandas" if "pandas" in what else "polars" if "polars" in what else "numpy"
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars", reason="polars is not in Debian 12's stack") if kind == "polars" else None
    kelmora = package()
    export = next(e for e in tables.read_exports() if e.library == "kelmora" and e.name == "c_ch")
    sum_x, sum_xx, n = make(pd, pl)
    marks, values = zip(*(marks_and_values(a) for a in (sum_x, sum_xx, n)))
    shape = np.broadcast_shapes(*(np.shape(v) for v in values))
    marked = np.logical_or.reduce([np.broadcast_to(m, shape) for m in marks])
    assert marked.any(), "each case marks some elements"
    kwargs = {}
    if "out=" in what:
        kwargs["out"] = np.full(shape, -1.0) if "ndarray" in what else np.ma.masked_array(np.full(shape, -1.0))
    got = kelmora.indicator.c_ch(0.0, 0.0, 0.0, sum_x, sum_xx, 0.0, n, **kwargs)

    if "out=" in what:
        assert got is kwargs["out"]
    if "ndarray" in what:
        got_marks, got_values = marked, got
        assert (bits(got[marked]) == bits(-1.0)).all(), "a masked slot of out= was computed"
    else:
        got_marks, got_values = marks_and_values(got)
        assert got_marks.tolist() == marked.tolist()
        wrapped_as = {"numpy": np.ma.MaskedArray, "polars": pl and pl.Series}.get(kind)
        if kind == "pandas":
            wrapped_as = pd.Series if any(isinstance(a, pd.Series) for a in (sum_x, sum_xx, n)) else \
                pd.api.extensions.ExtensionArray
        assert isinstance(got, wrapped_as)
        if isinstance(n, pd.Series):
            assert got.index.equals(n.index)
    columns = [np.broadcast_to(v, shape) for v in values]
    for at in zip(*np.nonzero(~marked)) if shape else []:
        row = [0.0, 0.0, 0.0, float(columns[0][at]), float(columns[1][at]), 0.0, int(columns[2][at])]
        want, have = reference.evaluate(export, row), float(got_values[at])
        assert compare.same(want, have), f"{what} at {at}: c_ch{tuple(row)} gave {compare.show(have)}, " \
                                         f"expected {compare.show(want)}"


def test_pandas_aligns_marked_series_before_their_marks_are_taken():
    """Two Series on different indexes: pandas aligns them (an outer join) before it calls the
    ufunc, so each NA must be taken where alignment puts it, not where it sat."""
    pd = pytest.importorskip("pandas")
    if int(pd.__version__.split(".")[0]) < 2:
        pytest.skip("pandas 1.5 refuses a ufunc of two Series beside scalar arguments")
    kelmora = package()
    sum_x = pd.Series([1.5, None, 3.0], index=["a", "b", "c"], dtype="Float64")
    n = pd.Series([7, JUNK_INT64, 4, 9], index=["c", "b", "a", "d"], dtype="Int64")
    n["b"] = pd.NA
    got = kelmora.indicator.c_ch(0.0, 0.0, 0.0, sum_x, 0.5, 0.0, n)
    assert got.index.tolist() == ["a", "b", "c", "d"]
    assert got.isna().tolist() == [False, True, False, True]
    assert bits(got[["a", "c"]].to_numpy(dtype=np.float64)).tolist() == \
        bits([4 * 0.5 - 1.5 * 1.5, 7 * 0.5 - 3.0 * 3.0]).tolist()
