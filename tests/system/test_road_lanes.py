"""kelmora.road computes rows side by side in vector lanes (8 with AVX-512F, 4 with AVX2, 2 with
SSE2): adjacent rows of a window road, the same row of adjacent columns of a 2-D y or of a
date-ordered panel's keys. Every lane width this CPU has, every group and remainder path (lengths
and widths around the lane groups, windows 1 to one past the widest group) gives the DLL road's
bits, NaN, infinities, -0.0 and subnormals in y included."""
import numpy as np
import pytest
from hypothesis import given, strategies as st

from kelmora_call import road
from kelmora_oracles.compare import PassedNan
from native import package
from test_fit import on_host
from test_road import mismatches, model_road

COMPUTED = ("sum_y", "sum_xy", "sum_x", "sum_xx", "c_ch", "b_ch", "bb_ch", "y_ch", "x_ch")
WIDEST_GROUP = 4 * 8  # the road's lane groups: 4 registers of up to 8 lanes


def lane_widths() -> list[int]:
    """The lane widths this CPU runs (the road refuses one it lacks)."""
    kelmora = package()
    widths = []
    for lanes in (2, 4, 8):
        try:
            kelmora._kelmora.set_lanes(lanes)
            widths.append(lanes)
        except ValueError:
            pass
    kelmora._kelmora.set_lanes(0)
    return widths


def series(rows: int, seed: int) -> np.ndarray:
    """A price-like walk with what arithmetic treats apart: NaN (two payloads), +-inf, -0.0, a
    subnormal and a huge value, spread so that windows of every size meet them."""
    y = np.round(100 + np.cumsum(np.random.default_rng(seed).normal(0, 0.7, rows)), 2)
    specials = {5: np.nan, 12: np.inf, 20: -np.inf, 27: -0.0, 33: 5e-324, 41: 1e300, 48: -1e300,
                55: np.frombuffer(np.uint64(0x7FF8_0000_0000_0ABC).tobytes())[0]}
    for at, v in specials.items():
        if at < rows:
            y[at] = v
    return y


def dll_road(dll, y, window) -> np.ndarray:
    """The DLL's nine computed columns of one series, (9, rows)."""
    got = road.run(dll, np.arange(1, len(y) + 1, dtype=np.int32), y, window or 0)
    return np.stack([got[:, road.COLUMNS.index(c)] for c in COMPUTED])


def differences(want: np.ndarray, got: np.ndarray, label: str, host: str) -> list[str]:
    """Where the road's bits differ from the DLL's. Where two NaNs meet in an add, x86 keeps the
    first operand's, and the win32 edition's code adds some operands the other way round (y +
    sum_y, intercept + product): there a NaN from the win32 DLL stands for any NaN. The package
    follows the x64 edition, whose NaNs are checked bit for bit on its host."""
    got = np.asarray(got)
    differ = want.view(np.int64) != got.view(np.int64)
    if host != "wine64":
        differ &= ~(np.isnan(want) & np.isnan(got))
    bad = np.argwhere(differ)
    return [f"{label}: {COMPUTED[c]} row {i + 1}: DLL {want[c, i]!r} ({want[c, i:i + 1].view(np.uint64)[0]:#x}), "
            f"road {got[c][i]!r} ({np.asarray(got[c][i:i + 1]).view(np.uint64)[0]:#x})" for c, i in bad[:5]]


@pytest.fixture
def lanes():
    """Sets each lane width in turn (the generator's caller iterates); the widest again after."""
    kelmora = package()
    yield lambda width: kelmora._kelmora.set_lanes(width)
    kelmora._kelmora.set_lanes(0)


def test_every_lane_width_gives_the_dll_road_of_one_series(host, dlls, lanes):
    """Windows 1 .. one past the widest group and beyond, and the cumulative road, over a series
    and its prefixes of lengths around each group (the last group short, one row, or none)."""
    kelmora, dll = package(), on_host(host, dlls, "kelmora_exit")
    y = series(80, seed=31)
    windows = [None, *range(1, WIDEST_GROUP + 2), 40, 79, 80, 200]
    lengths = [1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 80]
    bad = []
    for window in windows:
        want = dll_road(dll, y, window)
        for width in lane_widths():
            lanes(width)
            for rows in lengths if window in (None, 1, 2, 8, 9, 31, 32, 33, 40) else [80]:
                got = kelmora.road(y[:rows], window=window, threads=1)
                bad += differences(want[:, :rows], [got[c] for c in COMPUTED],
                                   f"{width} lanes, window {window}, {rows} rows", host)
    assert not bad, "\n".join(bad[:30])


@pytest.mark.parametrize("window", [None, 1, 3, 9])
def test_every_lane_width_gives_the_dll_road_of_each_column_and_each_key(host, dlls, lanes, window):
    """A 2-D y (each column a road, all at one x) and the same values as a date-ordered panel
    (keys repeating in one unsorted order row after row, each key's road carried along its
    lanes), with more columns than the widest group, so that groups of 4 registers, of one and
    single columns all run; and threads, which take groups of columns."""
    kelmora, dll = package(), on_host(host, dlls, "kelmora_exit")
    rows, width = 21, WIDEST_GROUP + 11  # 43 columns: groups of 32 and 8, then 3 single columns
    block = np.stack([series(rows, seed=100 + j) for j in range(width)], axis=1)
    block[:, 7] = block[::-1, 7]  # the specials at other rows in some columns
    x = None if window else np.cumsum(np.random.default_rng(5).integers(1, 9, rows)).astype(np.int32)
    want = [dll_road(dll, block[:, j], window) if x is None else
            np.stack([road.run(dll, x, block[:, j])[:, road.COLUMNS.index(c)] for c in COMPUTED])
            for j in range(width)]
    order = np.random.default_rng(6).permutation(width)  # each date's keys in this order
    keys = np.array([f"k{j:02d}" for j in range(width)])
    panel_y = block[:, order].ravel()
    panel_keys = np.tile(keys[order], rows)
    panel_x = None if x is None else np.repeat(x, width)
    bad = []
    for lanes_width in lane_widths():
        lanes(lanes_width)
        for threads in (1, 3):
            got = kelmora.road(block, x, window, threads=threads)
            for j in range(width):
                bad += differences(want[j], [got[c][:, j] for c in COMPUTED],
                                   f"{lanes_width} lanes, {threads} threads, column {j}", host)
            got = kelmora.road(panel_y, panel_x, window, by=panel_keys, threads=threads)
            assert (got["row"] == np.repeat(np.arange(1, rows + 1), width)).all()
            for j in range(width):
                mine = panel_keys == keys[j]
                bad += differences(want[j], [got[c][mine] for c in COMPUTED],
                                   f"{lanes_width} lanes, {threads} threads, key {j} of a panel", host)
    assert not bad, "\n".join(bad[:30])


def test_a_panel_goes_on_from_carried_sums_in_every_lane(lanes):
    """The cumulative road of a panel's later rows, given each key's sums and row count so far
    (what kelmora.dask carries between partitions), is the model's road of each key's whole
    series at those rows: each lane starts from its own key's state. The later part has its keys
    in another order."""
    kelmora = package()
    rows, width, cut = 12, 11, 5
    rng = np.random.default_rng(9)
    block = np.round(rng.normal(0, 50, (rows, width)), 3)
    keys = np.array([f"s{j}" for j in range(width)])
    x = np.cumsum(rng.integers(1, 5, rows)).astype(np.int32)
    model = [model_road(block[:, j].tolist(), x.tolist()) for j in range(width)]
    order = np.arange(width)[::-1]
    later_keys = np.tile(keys[order], rows - cut)
    carried = {keys[j]: (*(model[j][c][cut - 1] for c in ("sum_y", "sum_xy", "sum_x", "sum_xx")), cut)
               for j in range(width)}
    for lanes_width in lane_widths():
        lanes(lanes_width)
        columns, _ = kelmora._road._road(block[cut:, order].ravel(), np.repeat(x[cut:], width), None, later_keys, 1,
                                         None, carried=carried)
        bad = []
        for j in range(width):
            mine = later_keys == keys[j]
            want = {c: v[cut:] for c, v in model[j].items() if c in (*COMPUTED, "row")}
            bad += mismatches(want, {c: columns[c][mine] for c in want}, f"{lanes_width} lanes, key {j}")
        assert not bad, "\n".join(bad[:20])


def model_differences(want: dict, got: dict, label: str) -> list[str]:
    """Where the road differs from the model's road, bit for bit, a NaN matching any NaN."""
    out = []
    for c in (*COMPUTED, "row"):
        w = np.array([np.nan if isinstance(v, PassedNan) else v for v in want[c]], dtype=np.float64)
        g = np.asarray(got[c]).astype(np.float64)
        differ = (w.view(np.int64) != g.view(np.int64)) & ~(np.isnan(w) & np.isnan(g))
        out += [f"{label} row {i + 1} {c}: model {w[i]!r}, road {g[i]!r}" for i in np.flatnonzero(differ)[:3]]
    return out


@given(data=st.data())
def test_drawn_series_give_the_models_road_at_every_lane_width(data):
    """A drawn series (finite values of every size, zeros of both signs, subnormals), a window of
    1 to one past the widest group or none, as one series and as the columns of a block and of a
    panel: at each lane width, each series' road is the reference model's. Sums that overflow
    make NaNs, whose bits the model (Python) does not give as x86 does: there a NaN stands for any
    NaN (the tests above hold NaN bits to the DLL)."""
    kelmora = package()
    values = st.one_of(st.floats(-1e6, 1e6), st.floats(allow_nan=False, allow_infinity=False, width=64),
                       st.sampled_from([0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.0]))
    width = data.draw(st.integers(1, 11), label="columns")
    rows = data.draw(st.integers(1, WIDEST_GROUP + 9), label="rows")
    window = data.draw(st.one_of(st.none(), st.integers(1, WIDEST_GROUP + 1)), label="window")
    block = np.array(data.draw(st.lists(values, min_size=rows * width, max_size=rows * width)),
                     dtype=np.float64).reshape(rows, width)
    with np.errstate(all="ignore"):
        want = [model_road(block[:, j].tolist(), None, window) for j in range(width)]
    keys = np.tile(np.arange(width)[::-1], rows)
    try:
        for lanes_width in lane_widths():
            kelmora._kelmora.set_lanes(lanes_width)
            one = kelmora.road(block[:, 0].copy(), None, window, threads=1)
            bad = model_differences(want[0], one, f"{lanes_width} lanes, one series")
            two = kelmora.road(block, None, window, threads=2)
            panel = kelmora.road(block.ravel(), None, window, by=keys, threads=2) if width > 1 else None
            for j in range(width):
                bad += model_differences(want[j], {c: v if v.ndim == 1 else v[:, j] for c, v in two.items()},
                                  f"{lanes_width} lanes, column {j}")
                if panel is not None:
                    bad += model_differences(want[j], {c: np.asarray(v)[keys == keys[j]] for c, v in panel.items()},
                                      f"{lanes_width} lanes, key {j} of a panel")
            assert not bad, "\n".join(bad[:10])
    finally:
        kelmora._kelmora.set_lanes(0)
