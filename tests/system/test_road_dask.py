"""kelmora.dask.road on a dask DataFrame in 7 partitions cut in the middle of keys, on the default
scheduler and on a LocalCluster of 4 worker processes: computed, bit for bit kelmora.road on the
whole pandas frame (whose groups test_road.py holds to the reference model)."""

import numpy as np
import pytest

from native import package

# Every test here runs on one worker of the run: dask takes about a second to import, which each
# worker would pay otherwise, and the cluster's cases share one cluster of 4 processes.
pytestmark = pytest.mark.xdist_group("dask")


@pytest.fixture(scope="module")
def dd():
    """dask.dataframe, imported when a test here runs rather than when the run collects it."""
    pytest.importorskip("pandas")
    return pytest.importorskip("dask.dataframe")


def date_ordered(rows: int = 700, seed: int = 28) -> "pd.DataFrame":
    """A frame in time order: each row a random key of eight, plus a rare key that appears about
    once in 60 rows, so that its last rows lie several partitions back."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    keys = rng.choice([f"S{k}" for k in range(8)], rows).astype(object)
    keys[rng.random(rows) < 1 / 60] = "rare"
    return pd.DataFrame({
        "symbol": keys,
        "close": np.round(100 + np.cumsum(rng.normal(0, 0.7, rows)), 2),
        "t": (np.cumsum(rng.integers(1, 300, rows)) + 40000).astype(np.int32),
    }, index=pd.date_range("2024-01-02", periods=rows, freq="min"))


def layouts():
    frame = date_ordered()
    by_key = frame.sort_values("symbol", kind="stable")  # each key's rows adjacent, then cut anywhere
    return {"date-ordered": frame, "by-key": by_key}


@pytest.fixture(scope="module")
def cluster_client():
    """4 worker processes on 127.0.0.1. Each starts as a new interpreter with this process's import
    path, which holds the build tree's package (pytest's pythonpath)."""
    package()
    distributed = pytest.importorskip("distributed")
    # The scheduler's HTTP server on 127.0.0.1 too (recent releases start one whatever the dashboard).
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster, set_as_default=False)
    yield client
    client.close()
    cluster.close()


def same_frames(want, got) -> list[str]:
    bad = [] if want.index.equals(got.index) else ["the index differs"]
    for column in want.columns:
        a, b = want[column].to_numpy(), got[column].to_numpy()
        if a.dtype != b.dtype:
            bad.append(f"{column}: dtype {b.dtype}, not {a.dtype}")
        elif a.dtype.kind == "f" and not np.array_equal(a.view(np.int64), b.view(np.int64)):
            rows = np.flatnonzero(a.view(np.int64) != b.view(np.int64))
            bad.append(f"{column}: {len(rows)} rows differ, first row {rows[0] + 1}: {a[rows[0]]!r} != {b[rows[0]]!r}")
        elif a.dtype.kind != "f" and not np.array_equal(a, b):
            bad.append(f"{column}: differs")
    return bad


@pytest.mark.parametrize("scheduler", ["default", "cluster"])
@pytest.mark.parametrize("layout", ["date-ordered", "by-key"])
@pytest.mark.parametrize("window", [None, 1, 5, 40])
def test_dask_road_is_the_in_memory_road(request, dd, scheduler, layout, window):
    kelmora = package()
    import kelmora.dask

    frame = layouts()[layout]
    x = "t" if window is None else None
    want = kelmora.road(frame["close"], None if x is None else frame[x], window, by=frame["symbol"], frame=True)
    ddf = dd.from_pandas(frame, npartitions=7, sort=False)
    assert ddf.npartitions == 7
    lazy = kelmora.dask.road(ddf, "close", by="symbol", window=window, x=x)
    if scheduler == "cluster":
        got = request.getfixturevalue("cluster_client").compute(lazy).result()
    else:
        got = lazy.compute()
    bad = same_frames(want, got)
    assert not bad, "\n".join(bad)


def test_naive_map_partitions_differs(dd):
    """What the guide warns against: each partition starting its roads afresh gives other values
    as soon as a key's rows span partitions (so the test above would catch a road that did so)."""
    kelmora = package()
    frame = date_ordered()
    want = kelmora.road(frame["close"], window=5, by=frame["symbol"], frame=True)
    ddf = dd.from_pandas(frame, npartitions=7, sort=False)
    naive = ddf.map_partitions(lambda p: kelmora.road(p["close"], window=5, by=p["symbol"], frame=True),
                               meta=want.iloc[:0]).compute()
    assert same_frames(want, naive)


def test_dask_road_refuses_unknown_columns_and_bad_windows(dd):
    kelmora = package()
    import kelmora.dask

    ddf = dd.from_pandas(date_ordered(50), npartitions=2, sort=False)
    with pytest.raises(KeyError, match="by: no column 'sym' in the frame"):
        kelmora.dask.road(ddf, "close", by="sym")
    with pytest.raises(ValueError, match="window: expected a whole number of at least 1 row, got 0"):
        kelmora.dask.road(ddf, "close", by="symbol", window=0)
    with pytest.raises(ValueError, match="x and window"):
        kelmora.dask.road(ddf, "close", by="symbol", window=3, x="t")


# --- Keys of every dtype, cut into partitions anywhere ------------------------------------------

def keyed(dtype: str, rows: int = 240, seed: int = 37):
    """A frame in time order whose key column has the dtype named: six keys drawn at random and a
    rare one (about one row in 50), so that a key's last rows lie one or several partitions back."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    codes = rng.integers(0, 6, rows)
    codes[rng.random(rows) < 1 / 50] = 6
    day = pd.Timestamp("2024-03-01")
    make = {
        "int64": lambda c: c.astype(np.int64) * 1000 - 3000,
        "float64": lambda c: c * 0.5 - 1.25,
        "bool": lambda c: c % 2 == 0,
        "object str": lambda c: np.array([f"S{k}" for k in c], dtype=object),
        "str": lambda c: pd.array([f"S{k}" for k in c], dtype="str"),
        "string[pyarrow]": lambda c: pytest.importorskip(
            "pyarrow", reason="pyarrow is not in Debian 12's stack") and pd.array([f"S{k}" for k in c], dtype="string[pyarrow]"),
        "categorical": lambda c: pd.Categorical.from_codes(c, [f"S{k}" for k in range(7)][::-1]),
        "datetime64[ns]": lambda c: (day + pd.to_timedelta(c, unit="D")).astype("datetime64[ns]"),
        "datetime64[s]": lambda c: (day + pd.to_timedelta(c, unit="D")).astype("datetime64[s]"),
        "datetime64 tz": lambda c: (day + pd.to_timedelta(c, unit="D")).tz_localize("America/New_York"),
        "timedelta64": lambda c: pd.to_timedelta(c, unit="h"),
    }
    return pd.DataFrame({
        "key": make[dtype](codes),
        "close": np.round(100 + np.cumsum(rng.normal(0, 0.7, rows)), 2),
        "t": (np.cumsum(rng.integers(1, 300, rows)) + 40000).astype(np.int32),
    }, index=pd.RangeIndex(rows) * 10)


KEY_DTYPES = ["int64", "float64", "bool", "object str", "str", "string[pyarrow]", "categorical", "datetime64[ns]",
              "datetime64[s]", "datetime64 tz", "timedelta64"]


@pytest.mark.parametrize("dtype", KEY_DTYPES)
@pytest.mark.parametrize("window", [None, 4])
def test_dask_road_of_any_key_dtype_is_the_in_memory_road(dd, dtype, window):
    """One road per key for keys of every dtype the in-memory road takes, in 1, 3 and 17
    partitions (each cut in the middle of keys): bit for bit the in-memory road. Keys that pass
    between partitions as objects of another form (a datetime64 day as an int or a Timestamp)
    would start a key afresh, as would a partition that takes state only from the one before it
    or lets an older partition's state of a key override a newer one's."""
    kelmora = package()
    import kelmora.dask

    frame = keyed(dtype)
    x = "t" if window is None else None
    want = kelmora.road(frame["close"], None if x is None else frame[x], window, by=frame["key"], frame=True)
    bad = []
    for parts in (1, 3, 17):
        ddf = dd.from_pandas(frame, npartitions=parts, sort=False)
        got = kelmora.dask.road(ddf, "close", by="key", window=window, x=x).compute()
        bad += [f"{parts} partitions: {line}" for line in same_frames(want, got)]
    assert not bad, "\n".join(bad)


@pytest.mark.parametrize("dtype", ["datetime64 tz", "categorical", "timedelta64"])
def test_dask_road_of_typed_keys_on_the_cluster(dtype, dd, cluster_client):
    kelmora = package()
    import kelmora.dask

    frame = keyed(dtype)
    want = kelmora.road(frame["close"], frame["t"], by=frame["key"], frame=True)
    lazy = kelmora.dask.road(dd.from_pandas(frame, npartitions=9, sort=False), "close", by="key", x="t")
    assert not same_frames(want, cluster_client.compute(lazy).result())


COMPUTED = []


def counted(part):
    """The y column, derived from the key column: each call is one computation of a partition's y."""
    COMPUTED.append(len(part))
    return part.str.len().astype(np.float64)


def test_dask_road_plans_from_the_key_column_alone(dd):
    """road() computes the key column alone to plan, so a column derived in the frame is computed
    once per partition, at compute(), not a second time to plan (dask-expr drops the columns a
    projection does not need; dask 2022.12 computes the whole frame under a column it takes)."""
    import dask

    if not hasattr(dd.DataFrame, "expr"):
        pytest.skip("dask 2022.12 computes a frame's derived columns for any column of it (no projection)")
    kelmora = package()
    import kelmora.dask

    frame = date_ordered(140)
    ddf = dd.from_pandas(frame[["symbol", "t"]], npartitions=7, sort=False)
    ddf = ddf.assign(close=ddf["symbol"].map_partitions(counted, meta=("close", "f8")))
    COMPUTED.clear()
    lazy = kelmora.dask.road(ddf, "close", by="symbol", window=3)
    assert COMPUTED == [], "planning computed the y column"
    with dask.config.set(scheduler="sync"):
        got = lazy.compute()
    assert len(COMPUTED) == 7
    want = kelmora.road(frame["symbol"].str.len().astype(float), window=3, by=frame["symbol"], frame=True)
    assert not same_frames(want, got)


def test_dask_road_refuses_a_pandas_frame_or_a_column_for_a_name(dd):
    kelmora = package()
    import kelmora.dask

    frame = date_ordered(50)
    ddf = dd.from_pandas(frame, npartitions=2, sort=False)
    with pytest.raises(TypeError, match=r"frame: a pandas DataFrame, which needs no dask: kelmora.road\(frame\[y\]"):
        kelmora.dask.road(frame, "close", by="symbol")
    with pytest.raises(TypeError, match="frame: expected a dask DataFrame and the names of its columns, got "):
        kelmora.dask.road(ddf["close"], "close", by="symbol")
    for y, by in ((ddf["close"], "symbol"), ("close", ddf["symbol"]), (frame["close"], "symbol")):
        with pytest.raises(TypeError) as caught:
            kelmora.dask.road(ddf, y, by=by)
        assert str(caught.value).startswith(("y: expected the name of a column of frame, got a ",
                                             "by: expected the name of a column of frame, got a "))
        assert len(str(caught.value)) < 100, "the message names the type, not the whole column"
    with pytest.raises(ValueError, match=r"by: a row has no key \(NaN or None\)"):
        kelmora.dask.road(dd.from_pandas(frame.assign(symbol=frame["symbol"].where(frame.index.minute != 7)),
                                         npartitions=3, sort=False), "close", by="symbol")


@pytest.mark.parametrize("window", [None, 3])
def test_dask_road_goes_on_across_empty_partitions(dd, window):
    """Partitions left empty by a filter hold no key: the keys' roads go on across them."""
    kelmora = package()
    import kelmora.dask

    frame = keyed("datetime64[ns]")
    kept = frame.index.isin(frame.index[:60].append(frame.index[150:]))
    ddf = dd.from_pandas(frame, npartitions=8, sort=False).map_partitions(lambda p: p[p.index.isin(frame.index[kept])])
    assert 0 in ddf.map_partitions(len).compute().tolist()
    got = kelmora.dask.road(ddf, "close", by="key", window=window).compute()
    want = kelmora.road(frame["close"][kept], window=window, by=frame["key"][kept], frame=True)
    assert not same_frames(want, got)
