"""The package's peers in numba (Debian's numba 0.56, which fuses no multiply-add): loops that do
exactly the road's work, each row's operations in the road's order, so that their bits are the
package's; and the machine's bounds that the road's goals are measured against.

Every peer writes the nine computed columns into a preallocated (9, N) block and fills the row
and x columns the road gives, as the road does. Arrays numba allocates itself page-fault heavily on
these machines, so the caller allocates them with numpy."""
import math

import numpy as np

_compiled = {}


def _jit():
    if _compiled:
        return _compiled
    import numba

    njit = numba.njit(cache=False, nogil=True)

    @njit
    def line(out, i, n, sy, sxy, sx, sxx):
        c = n * sxx - sx * sx
        if c == 0.0:
            b = bb = yc = xc = math.nan
        else:
            b = (n * sxy - sy * sx) / c * -1.0
            bb = -b
            yc = (sy - sx * bb) / n
            xc = n * bb + yc
        out[0, i], out[1, i], out[2, i], out[3, i], out[4, i] = sy, sxy, sx, sxx, c
        out[5, i], out[6, i], out[7, i], out[8, i] = b, bb, yc, xc

    @njit
    def rows(y, window, out, row, x):
        """The road row by row: cumulative (window 0) at x = 1, 2, ..., or each row's window."""
        sy = sxy = sx = sxx = 0.0
        for i in range(len(y)):
            if window > 0:
                first = i + 1 - window if i + 1 > window else 0
                sy = sxy = sx = sxx = 0.0
                for k in range(first, i + 1):
                    at = float(k - first + 1)
                    sy = sy + y[k]
                    sxy = at * y[k] + sxy
                    sx = at + sx
                    sxx = at * at + sxx
                n = float(i + 1 - first)
            else:
                at = float(i + 1)
                sy = sy + y[i]
                sxy = at * y[i] + sxy
                sx = at + sx
                sxx = at * at + sxx
                n = at
            line(out, i, n, sy, sxy, sx, sxx)
            row[i] = i + 1
            x[i] = i + 1

    @njit
    def blocked(y, window, out, row, x, block, sy, sxy):
        """The window road with `block` full-window rows side by side: for each step k of the
        window, every row of the block takes its k-th value, so each row's adds keep its order
        (the same bits) while the loop over the block vectorizes. sy, sxy: scratch of `block`."""
        rows_ = len(y)
        sx_w = sxx_w = 0.0
        for k in range(min(window, rows_)):
            at = float(k + 1)
            sx_w = at + sx_w
            sxx_w = at * at + sxx_w
        head = min(window - 1, rows_)
        for i in range(head):  # rows before the window is full, each its own n
            s_y = s_xy = s_x = s_xx = 0.0
            for k in range(i + 1):
                at = float(k + 1)
                s_y = s_y + y[k]
                s_xy = at * y[k] + s_xy
                s_x = at + s_x
                s_xx = at * at + s_xx
            line(out, i, float(i + 1), s_y, s_xy, s_x, s_xx)
        n = float(window)
        for i0 in range(head, rows_, block):
            m = min(block, rows_ - i0)
            base = i0 + 1 - window
            for j in range(m):
                sy[j] = 0.0
                sxy[j] = 0.0
            for k in range(window):
                at = float(k + 1)
                for j in range(m):
                    v = y[base + k + j]
                    sy[j] = sy[j] + v
                    sxy[j] = at * v + sxy[j]
            for j in range(m):
                line(out, i0 + j, n, sy[j], sxy[j], sx_w, sxx_w)
        for i in range(rows_):
            row[i] = i + 1
            x[i] = i + 1

    @njit
    def eight(y, window, out, row, x):
        """The window road with 8 full-window rows side by side in 16 scalar sums, which LLVM
        turns into vector registers (SLP): each row's adds in its order, the same bits. The
        fastest form found for numba 0.56 here (an array of 1,024 rows' sums, `blocked`, does
        not vectorize)."""
        rows_ = len(y)
        sx_w = sxx_w = 0.0
        for k in range(min(window, rows_)):
            at = float(k + 1)
            sx_w = at + sx_w
            sxx_w = at * at + sxx_w
        head = min(window - 1, rows_)
        n = float(window)
        i = 0
        while i < rows_:
            if i < head or i + 8 > rows_:
                first = i + 1 - window if i + 1 > window else 0
                s_y = s_xy = s_x = s_xx = 0.0
                for k in range(first, i + 1):
                    at = float(k - first + 1)
                    s_y = s_y + y[k]
                    s_xy = at * y[k] + s_xy
                    s_x = at + s_x
                    s_xx = at * at + s_xx
                line(out, i, float(i + 1 - first), s_y, s_xy, s_x, s_xx)
                i += 1
                continue
            a0 = a1 = a2 = a3 = a4 = a5 = a6 = a7 = 0.0
            b0 = b1 = b2 = b3 = b4 = b5 = b6 = b7 = 0.0
            p = i + 1 - window
            for k in range(window):
                at = float(k + 1)
                q = p + k
                v0, v1, v2, v3, v4, v5, v6, v7 = y[q], y[q + 1], y[q + 2], y[q + 3], y[q + 4], y[q + 5], y[q + 6], y[q + 7]
                a0, a1, a2, a3 = a0 + v0, a1 + v1, a2 + v2, a3 + v3
                a4, a5, a6, a7 = a4 + v4, a5 + v5, a6 + v6, a7 + v7
                b0, b1, b2, b3 = at * v0 + b0, at * v1 + b1, at * v2 + b2, at * v3 + b3
                b4, b5, b6, b7 = at * v4 + b4, at * v5 + b5, at * v6 + b6, at * v7 + b7
            line(out, i, n, a0, b0, sx_w, sxx_w)
            line(out, i + 1, n, a1, b1, sx_w, sxx_w)
            line(out, i + 2, n, a2, b2, sx_w, sxx_w)
            line(out, i + 3, n, a3, b3, sx_w, sxx_w)
            line(out, i + 4, n, a4, b4, sx_w, sxx_w)
            line(out, i + 5, n, a5, b5, sx_w, sxx_w)
            line(out, i + 6, n, a6, b6, sx_w, sxx_w)
            line(out, i + 7, n, a7, b7, sx_w, sxx_w)
            i += 8
        for i in range(rows_):
            row[i] = i + 1
            x[i] = i + 1

    @njit
    def fill(y, out, row, x):
        """The memory the cumulative road must touch and nothing more: y read once, every output
        column written once."""
        s = 0.0
        for i in range(len(y)):
            s += y[i]
            for c in range(9):
                out[c, i] = 0.0
            row[i] = i + 1
            x[i] = i + 1
        return s

    _compiled.update(rows=rows, blocked=blocked, eight=eight, fill=fill)
    return _compiled


def outputs(rows: int):
    """What one road writes, freshly allocated with numpy: the (9, N) block, row and x."""
    return np.empty((9, rows)), np.empty(rows, np.int64), np.empty(rows, np.int32)


def road_rows(y, window, out, row, x):
    _jit()["rows"](y, window, out, row, x)


def road_blocked(y, window, out, row, x, block=1024):
    scratch = np.empty(block), np.empty(block)
    _jit()["blocked"](y, window, out, row, x, block, *scratch)


def road_eight(y, window, out, row, x):
    _jit()["eight"](y, window, out, row, x)


def fill(y, out, row, x):
    return _jit()["fill"](y, out, row, x)
