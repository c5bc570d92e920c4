"""The ufuncs against numba: every export on contiguous arrays, each argument an array of its own,
against a numba @vectorize of its formula (the same steps, so the same bits: checked); and an int
argument given as int64 or as a Python int against the same call with int32."""
import statistics

import numpy as np

import kelmora
import kelmora_tables as tables

# Each core function's formula, in the arguments' names, written for numba from the export table's
# `returns` column (the band edges and constants are the table's).
FORMULAS = {
    "period_ch": "return 100",
    "atrperiod_ch": "return 480",
    "ATRHI_ch": "return 0.004",
    "ATRMI_ch": "return 0.0",
    "ra_period_ch": "return 100",
    "regatr_period_ch": "return 480",
    "regpatr_period_ch": "return 0",
    "gap_ch": """mag = mag_hi if level > 0.26 else (mag_lo if level <= 0.17 else mag_mid)
    if dir > 0.0:
        return mag
    if dir < 0.0:
        return -mag
    return 0.0""",
    "SUMy_ch": "return sum_y + y",
    "SUMxy_ch": "return float(x) * y + sum_xy",
    "SUMx_ch": "return float(x) + sum_x",
    "SUMxx_ch": "return float(x) * float(x) + sum_xx",
    "SUMyy_ch": "return 0.0",
    "c_ch": "return float(n) * sum_xx - sum_x * sum_x",
    "b_ch": "return lead if denom == 0.0 else (float(n) * sum_xy - sum_y * sum_x) / denom * -1.0",
    "bb_ch": "return lead if denom == 0.0 else -slope",
    "y_ch": "return lead if denom == 0.0 else (sum_y - sum_x * slope) / float(n)",
    "x_ch": "return lead if denom == 0.0 else float(n) * slope + intercept",
    "rsi_ch": "return 1.0 if (level > 0.17 and level <= 0.24) or level != level else -1.0",
    "regl_ch": "return 0.035 if (level > 0.15 and level <= 0.26) or level != level else -1.0",
    "regr_ch": "return 0.0 if (level > 0.15 and level <= 0.26) or level != level else -1.0",
    "regp_ch": "return -1.0",
    "exrsi_ch": """if side == 1:
        return 1 if value < 1.0 - bound else 0
    if side == -1:
        return 1 if value > bound else 0
    return side""",
    "exreg_ch": """if side == 1:
        return 1 if value > bound else 0
    if side == -1:
        return 1 if value < bound else 0
    return side""",
    "exregp_ch": """if side == 1:
        return 1 if value < bound else 0
    if side == -1:
        return 1 if value > bound else 0
    return side""",
}
NUMBA_TYPE = {"double": "float64", "int": "int32"}


def arguments(export, rows: int, rng) -> list:
    """One contiguous array per argument: random levels over the bands and beyond, random sides,
    x and n of 1 to 1,000, denominators 1% zero, lead NaN."""
    out = []
    for name, kind in zip(export.arg_names, export.arg_types):
        if name == "lead":
            a = np.full(rows, np.nan)
        elif name == "level":
            a = rng.uniform(0.0, 0.4, rows)
        elif name in ("x", "n"):
            a = rng.integers(1, 1001, rows).astype(np.int32)
        elif name == "side":
            a = rng.choice(np.array([1, -1], dtype=np.int32), rows)
        elif name == "dir":
            a = rng.choice(np.array([-1.0, 0.0, 1.0]), rows)
        elif name in ("value", "bound"):
            a = rng.uniform(0.0, 1.0, rows)
        elif name == "denom":
            a = rng.normal(0.0, 1e3, rows)
            a[rng.random(rows) < 0.01] = 0.0
        else:
            a = rng.normal(0.0, 1e3, rows)
        out.append(a if kind == "int" or a.dtype == np.float64 else a.astype(np.float64))
    return out


def numba_ufunc(export):
    import numba

    source = f"def {export.serves}({', '.join(export.arg_names)}):\n    {FORMULAS[export.serves]}\n"
    namespace = {}
    exec(source, namespace)  # noqa: S102 - the formulas above, nothing read from outside
    signature = f"{NUMBA_TYPE[export.result]}({', '.join(NUMBA_TYPE[t] for t in export.arg_types)})"
    return numba.vectorize([signature], nopython=True)(namespace[export.serves])


def ufunc_goals(rows: int, rounds: int) -> list:
    from kelmora_bench.timing import ratios, run_times

    rng = np.random.default_rng(11)
    out_rows = []
    for export in tables.read_exports():
        ours = getattr(kelmora.indicator if export.library == "kelmora" else kelmora.exit, export.name)
        theirs = numba_ufunc(export)
        args = arguments(export, rows, rng)
        dtype = np.int32 if export.result == "int" else np.float64
        a, b = np.empty(rows, dtype), np.empty(rows, dtype)
        ours(*args, out=a)
        theirs(*args, out=b)
        assert a.tobytes() == b.tobytes(), f"{export.name}: numba's bits differ"
        t = run_times({"ours": lambda: ours(*args, out=a), "numba": lambda: theirs(*args, out=b)}, rounds)
        out_rows.append((f"{export.library}.{export.name}, {rows:,} contiguous", "numba @vectorize",
                         statistics.median(t["ours"]) / rows * 1e9, statistics.median(t["numba"]) / rows * 1e9,
                         *ratios(t, "ours", "numba"), "<= 1.2"))
    # An int argument as int64 or as a Python int, against int32 (SUMxy_ch: x * y + sum_xy).
    f = kelmora.indicator.SUMxy_ch
    y, s = rng.normal(0, 1e3, rows), rng.normal(0, 1e3, rows)
    x32 = rng.integers(1, 1001, rows).astype(np.int32)
    x64 = x32.astype(np.int64)
    out = np.empty(rows)
    t = run_times({
        "int32": lambda: f(np.nan, 0.0, s, 0.0, 0.0, 0.0, y, x32, out=out),
        "int64": lambda: f(np.nan, 0.0, s, 0.0, 0.0, 0.0, y, x64, out=out),
        "int32 12": lambda: f(np.nan, 0.0, s, 0.0, 0.0, 0.0, y, np.int32(12), out=out),
        "Python 12": lambda: f(np.nan, 0, s, 0, 0, 0, y, 12, out=out),
    }, rounds)
    for what, base in (("int64", "int32"), ("Python 12", "int32 12")):
        out_rows.append((f"SUMxy_ch, x as {what} (and 0 for the doubles)" if "Python" in what else
                         f"SUMxy_ch, x as an {what} array", f"x as {base}",
                         statistics.median(t[what]) / rows * 1e9, statistics.median(t[base]) / rows * 1e9,
                         *ratios(t, what, base), "int32's speed + the check"))
    return out_rows
