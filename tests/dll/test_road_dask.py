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
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None)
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
