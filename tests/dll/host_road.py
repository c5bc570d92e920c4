"""The road of the fit through a DLL on a host, as kelmora-call fit runs it (the same calls with
the same arguments, lead = NaN), cumulative or with a window, in few round trips to the host.

Windowed, each row's sums start from zero over its last N rows, so the rows are independent
chains of calls: step k of every chain goes to the host in one batch. Cumulative, there is one
chain, one batch per row. The coefficients of every row then go in one batch per export.
"""
import math

from kelmora_hosts.abi import CallError
import kelmora_tables as tables

SUMS = ("SUMy_ch", "SUMxy_ch", "SUMx_ch", "SUMxx_ch", "SUMyy_ch")
COLUMNS = ("sum_y", "sum_xy", "sum_x", "sum_xx", "c_ch", "b_ch", "bb_ch", "y_ch", "x_ch")
LEAD = math.nan


def _batch(dll, calls):
    exports = tables.exports_of("kelmora_exit")
    results = dll.call_many([(name, exports[name].arg_types, args, exports[name].result, {})
                             for name, args in calls])
    for (name, args), r in zip(calls, results):
        if isinstance(r, CallError):
            raise AssertionError(f"{name}{tuple(args)} failed on the host: {r}")
    return [r.value for r in results]


def host_road(dll, rows, window=None) -> dict[str, list]:
    """Each column of the road over rows [(x, y), ...] through kelmora_exit.dll on `dll`'s host."""
    if window is None:
        chains = [(0, len(rows))]
    else:
        chains = [(max(0, i + 1 - window), i + 1) for i in range(len(rows))]
    states = [[0.0] * 5 for _ in chains]
    sums = [None] * len(rows)
    for k in range(max(end - start for start, end in chains)):
        active = [c for c, (start, end) in enumerate(chains) if start + k < end]
        calls = [(name, [LEAD, *states[c], rows[chains[c][0] + k][1], rows[chains[c][0] + k][0]])
                 for c in active for name in SUMS]
        values = iter(_batch(dll, calls))
        for c in active:
            states[c] = [next(values) for _ in SUMS]
            start, end = chains[c]
            if window is None or start + k == end - 1:
                sums[start + k] = states[c]
    n = [i + 1 if window is None else min(i + 1, window) for i in range(len(rows))]
    c = _batch(dll, [("c_ch", [LEAD, *s, m]) for s, m in zip(sums, n)])
    b = _batch(dll, [("b_ch", [LEAD, *s, m, d]) for s, m, d in zip(sums, n, c)])
    bb = _batch(dll, [("bb_ch", [LEAD, *s, m, d, r]) for s, m, d, r in zip(sums, n, c, b)])
    y = _batch(dll, [("y_ch", [LEAD, *s, m, d, r]) for s, m, d, r in zip(sums, n, c, bb)])
    x = _batch(dll, [("x_ch", [LEAD, *s, m, d, r, i]) for s, m, d, r, i in zip(sums, n, c, bb, y)])
    return dict(zip(COLUMNS, [[s[j] for s in sums] for j in range(4)] + [c, b, bb, y, x]))
