// The road of the fit, as kelmora-call fit runs it through a DLL: for each row the running sums
// (SUMy_ch, SUMxy_ch, SUMx_ch, SUMxx_ch), then c_ch, b_ch, bb_ch, y_ch and x_ch, with lead = NaN.
// window = 0 keeps the sums from the first row, with the series' x; window = N starts them from
// zero at each row over its last N rows (all rows so far, before the N-th), taking them in at
// x = 1, 2, ... n, so that x_ch, the line at x = n, is the line at that row (x unread).
//
// One call runs many series: one, each column of a 2-D y, or each group of rows of a key column
// (kelmora/_road.py prepares the arrays and the groups' codes). The series are shared out over
// threads with the GIL released; the calling thread is one of them, and every 50 ms it takes the
// GIL back for a moment to run Python's signal handlers, so that Ctrl-C stops the whole call.
//
// Lanes: several rows are computed side by side in one vector register, each lane doing exactly
// one row's operations in that row's order, so every lane gives the bits the scalar steps give
// (no reassociation, no fused multiply-add: -ffp-contract=off). The rows of a lane group are
// adjacent in memory: adjacent rows of one series (a window road), or the same row of adjacent
// columns (a 2-D y, or a key column whose keys repeat in the same order row after row: a
// date-ordered panel, which is read as the 2-D block it is). A lane group holds its window sums
// in registers for the whole window. The lane width is the widest the CPU has (8 with AVX-512F,
// 4 with AVX2, 2 with SSE2); set_lanes() picks another for the tests.
#include "road.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kelmora/arithmetic.hpp"
#include "kelmora/bits.hpp"
#include "kelmora/boundary.hpp"
#include "mxcsr.hpp"
#include "ufuncs.hpp"

namespace py = pybind11;

namespace kelmora::python {
namespace {

using std::int64_t;
constexpr int kColumns = 9;  // sum_y, sum_xy, sum_x, sum_xx, c_ch, b_ch, bb_ch, y_ch, x_ch
constexpr int kUnroll = 4;   // lane groups summed together: enough independent adds to fill the adders

// What every series of one call shares: the inputs and the output columns.
struct Columns {
  const double* y;
  const int* x;  // null: x = 1, 2, ... n within each series
  double* out[kColumns];
  int64_t* row;  // 1, 2, ... n within each series
  int* x_out;    // null when x is given: the result shows the caller's x
  int64_t window;  // 0: cumulative
  // A block of series side by side (Layout::kLanes): y is (rows, width), row-major. A 2-D y
  // shares one x and one row column (indexed by row); a panel has an x, row and x_out per element.
  int64_t width = 1;
  bool panel = false;
  // A panel's cumulative road that goes on from earlier rows: each column's (key's) sums and how
  // many rows there were, as an int and as a double.
  const double* lane_start = nullptr;  // (width, 4)
  const int64_t* lane_before = nullptr;
  std::vector<double> lane_before_d;
  // A window's sums of x and x*x over 1..n, for n = 1 .. min(window, rows): the same steps from
  // zero give the same bits, so they are computed once.
  std::vector<double> window_x, window_xx;
};

struct Sums {
  double y = 0.0, xy = 0.0, x = 0.0, xx = 0.0;
};

// One series, or (kLanes) `lanes` series side by side: columns base .. base + lanes - 1 of a
// (rows, width) block. kRange: rows base .. base + n - 1; kGathered: rows at positions[0 .. n).
enum class Layout { kRange, kGathered, kLanes };
struct Series {
  Layout layout;
  int64_t n;
  int64_t base;
  int64_t lanes;               // kLanes
  const int64_t* positions;    // kGathered
  bool writes_rows;            // false for every column of a 2-D y but the first
  // A cumulative road that goes on from earlier rows: their sums and how many there were (for
  // kLanes, Columns has them per column).
  Sums start{};
  int64_t before = 0;
};

// --- Lanes --------------------------------------------------------------------------------------
//
// Vec<W> is W doubles in one register (W = 1: a plain double). Everything below is inlined into
// one function per width compiled for that width's instructions (the entry points at the end).

template <int W>
struct Lanes {
  typedef double V __attribute__((vector_size(8 * W)));
  typedef std::int64_t I __attribute__((vector_size(8 * W)));
  typedef int I32 __attribute__((vector_size(4 * W)));
};
template <>
struct Lanes<1> {
  using V = double;
};
template <int W>
using Vec = typename Lanes<W>::V;

// Every function taking or giving a vector is inlined into the per-width entry points, so no
// vector crosses a call, and the calling convention gcc warns about never applies. (gcc reports
// it at the end of the file, so the warning stays off from here on.)
#pragma GCC diagnostic ignored "-Wpsabi"
#define KELMORA_INLINE [[gnu::always_inline]] inline
// A loop over the U lane groups, unrolled so that each group's sums have registers of their own
// (-O2 would keep the array of them in memory).
#define KELMORA_EACH_GROUP _Pragma("GCC unroll 8")

template <int W>
KELMORA_INLINE Vec<W> load(const double* p) {
  Vec<W> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <int W>
KELMORA_INLINE void store(double* p, const Vec<W>& v) {
  std::memcpy(p, &v, sizeof v);
}
template <int W>
KELMORA_INLINE Vec<W> splat(double d) {
  if constexpr (W == 1) {
    return d;
  } else {
    return Vec<W>{} + d;
  }
}
// W ints from p, as doubles (exact).
template <int W>
KELMORA_INLINE Vec<W> ints_at(const int* p) {
  if constexpr (W == 1) {
    return static_cast<double>(*p);
  } else {
    typename Lanes<W>::I32 v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, Vec<W>);
  }
}
// a + b where, of two NaNs, a's comes out, as in the x64 edition's code for SUMy_ch (sum_y + y),
// SUMxy_ch (the product + sum_xy) and x_ch (the product + intercept). An add's first source is
// the NaN x86 keeps, and gcc may swap a commutative add's operands, so the order is pinned here.
// (A subtraction's order is its meaning, and every other operation meets at most one NaN.)
template <int W>
KELMORA_INLINE Vec<W> ordered_add(Vec<W> a, const Vec<W>& b) {
  if constexpr (W == 1) {
    asm("%vaddsd %1, %d0" : "+x"(a) : "x"(b));
  } else if constexpr (W == 2) {
    asm("%vaddpd %1, %d0" : "+x"(a) : "x"(b));
  } else {
    Vec<W> sum;  // three operands: the sum may take b's register (a sum carried on) and a stays first
    if constexpr (W == 4) {
      asm("vaddpd %2, %1, %0" : "=x"(sum) : "x"(a), "x"(b));
    } else {
      asm("vaddpd %2, %1, %0" : "=v"(sum) : "v"(a), "v"(b));
    }
    return sum;
  }
  return a;
}
// lead where denom is zero, else v (both zeros compare equal: bits::is_zero's answer; no
// denormals-are-zero under the loop's MXCSR).
template <int W>
KELMORA_INLINE Vec<W> unless_zero(const Vec<W>& denom, const Vec<W>& v, const Vec<W>& lead) {
  if constexpr (W == 1) {
    return denom == 0.0 ? lead : v;
  } else {
    return denom == Vec<W>{} ? lead : v;
  }
}
// The sign bit flipped (bits::flipped of a computed value, which is never a signalling NaN).
template <int W>
KELMORA_INLINE Vec<W> sign_flipped(const Vec<W>& v) {
  if constexpr (W == 1) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ bits::kSign);
  } else {
    using I = typename Lanes<W>::I;
    return (Vec<W>)((I)v ^ static_cast<std::int64_t>(bits::kSign));
  }
}

// c_ch .. x_ch of W rows from their sums, lane by lane the steps of denominator, reversed_slope,
// flipped_slope, intercept and line_at_n (arithmetic.hpp): each product and quotient rounded on
// its own, the sign reversal a multiply by -1.0, a zero denominator handing lead back (a quiet
// NaN: lead * 1.0 and quieted(lead) are lead itself). Stores them at out[4..8] + o.
template <int W>
KELMORA_INLINE void finish(const Vec<W>& sy, const Vec<W>& sxy, const Vec<W>& sx, const Vec<W>& sxx,
                           const Vec<W>& n, double* const* out, int64_t o) {
  const Vec<W> lead = splat<W>(std::nan(""));
  // A multiply by -1.0 keeps a NaN's sign where a negation flips it; hidden from gcc, which
  // would otherwise turn it into the negation.
  Vec<W> minus_one = splat<W>(-1.0);
  asm("" : "+v"(minus_one));
  const Vec<W> denom = n * sxx - sx * sx;
  const Vec<W> reversed = unless_zero<W>(denom, (n * sxy - sy * sx) / denom * minus_one, lead);
  const Vec<W> slope = unless_zero<W>(denom, sign_flipped<W>(reversed), lead);
  const Vec<W> at_zero = unless_zero<W>(denom, (sy - sx * slope) / n, lead);
  const Vec<W> line = unless_zero<W>(denom, ordered_add<W>(n * slope, at_zero), lead);
  store<W>(out[4] + o, denom), store<W>(out[5] + o, reversed), store<W>(out[6] + o, slope);
  store<W>(out[7] + o, at_zero), store<W>(out[8] + o, line);
}

// The window sums of U*W series side by side: lane j of group u takes, in order, the n values at
// y[u*W + j + k*step] for k = 0 .. n-1, at x = k + 1. The 2*U sums stay in registers.
template <int W, int U>
KELMORA_INLINE void window_sums(const double* y, int64_t step, int64_t n, Vec<W> (&sy)[U], Vec<W> (&sxy)[U]) {
  KELMORA_EACH_GROUP for (int u = 0; u < U; ++u) sy[u] = splat<W>(0.0), sxy[u] = splat<W>(0.0);
  Vec<W> x = splat<W>(0.0);
  const Vec<W> one = splat<W>(1.0);
  for (int64_t k = 0; k < n; ++k, y += step) {
    x = x + one;  // k + 1, exact
    KELMORA_EACH_GROUP for (int u = 0; u < U; ++u) {
      const Vec<W> v = load<W>(y + u * W);
      sy[u] = ordered_add<W>(sy[u], v);
      sxy[u] = ordered_add<W>(x * v, sxy[u]);
    }
  }
}

// Stores U*W rows' sums (sx, sxx and n shared) and their line at out[..] + o.
template <int W, int U>
KELMORA_INLINE void finish_all(const Vec<W> (&sy)[U], const Vec<W> (&sxy)[U], const Vec<W>& sx, const Vec<W>& sxx,
                               const Vec<W>& n, double* const* out, int64_t o) {
  KELMORA_EACH_GROUP for (int u = 0; u < U; ++u) {
    store<W>(out[0] + o + u * W, sy[u]), store<W>(out[1] + o + u * W, sxy[u]);
    store<W>(out[2] + o + u * W, sx), store<W>(out[3] + o + u * W, sxx);
    finish<W>(sy[u], sxy[u], sx, sxx, n, out, o + u * W);
  }
}

// --- A gathered series (keys without a pattern): one row at a time ----------------------------

void gathered_rows(const Columns& c, const Series& s, int64_t begin, int64_t end, Sums& sums) {
  const int64_t* at = s.positions;
  for (int64_t i = begin; i < end; ++i) {
    int n;
    if (c.window > 0) {
      n = static_cast<int>(std::min(i + 1, c.window));
      sums.x = c.window_x[n - 1], sums.xx = c.window_xx[n - 1];
      const int64_t* from = at + (i + 1 - n);
      double sy = 0.0, sxy = 0.0;
      for (int k = 0; k < n; ++k) {
        const double yk = c.y[from[k]];
        sy = ordered_add<1>(sy, yk);
        sxy = ordered_add<1>(static_cast<double>(k + 1) * yk, sxy);
      }
      sums.y = sy, sums.xy = sxy;
    } else {
      n = static_cast<int>(s.before + i + 1);
      const int x = c.x ? c.x[at[i]] : n;
      const double yi = c.y[at[i]];
      sums.y = ordered_add<1>(sums.y, yi);
      sums.xy = ordered_add<1>(static_cast<double>(x) * yi, sums.xy);
      sums.x = next_sum_x(sums.x, x);
      sums.xx = next_sum_xx(sums.xx, x);
    }
    const int64_t o = at[i];
    c.out[0][o] = sums.y, c.out[1][o] = sums.xy, c.out[2][o] = sums.x, c.out[3][o] = sums.xx;
    finish<1>(sums.y, sums.xy, sums.x, sums.xx, static_cast<double>(n), c.out, o);
    c.row[o] = s.before + i + 1;
    if (c.x_out) c.x_out[o] = static_cast<int>(s.before + i + 1);
  }
}

// What the lane loops read of Columns, copied into the entry point's own frame: stores through
// the output pointers cannot then alias it, so its fields stay in registers.
struct Frame {
  const double* y;
  const int* x;
  double* out[kColumns];
  int64_t* row;
  int* x_out;
  int64_t window, width;
  bool panel;
  const double* window_x;
  const double* window_xx;
  const double* lane_start;
  const int64_t* lane_before;
  const double* lane_before_d;
};

// Rows begin .. end-1 of one series of rows base, base+1, ...: a window road.
template <int W>
KELMORA_INLINE void range_window(const Frame& c, const Series& s, int64_t begin, int64_t end) {
  const int64_t w = c.window;
  int64_t i = begin;
  // Rows before the window is full: each its own n, one row at a time.
  for (; i < std::min(end, w - 1); ++i) {
    Vec<1> sy[1], sxy[1];
    window_sums<1, 1>(c.y + s.base, 1, i + 1, sy, sxy);
    finish_all<1, 1>(sy, sxy, c.window_x[i], c.window_xx[i], static_cast<double>(i + 1), c.out, s.base + i);
  }
  // Full windows: rows side by side, lane j of row i + j reading y from i + j + 1 - w.
  const Vec<W> sx = splat<W>(c.window_x[w - 1]), sxx = splat<W>(c.window_xx[w - 1]);
  const Vec<W> n = splat<W>(static_cast<double>(w));
  for (; i + kUnroll * W <= end; i += kUnroll * W) {
    Vec<W> sy[kUnroll], sxy[kUnroll];
    window_sums<W, kUnroll>(c.y + s.base + i + 1 - w, 1, w, sy, sxy);
    finish_all<W, kUnroll>(sy, sxy, sx, sxx, n, c.out, s.base + i);
  }
  for (; i + W <= end; i += W) {
    Vec<W> sy[1], sxy[1];
    window_sums<W, 1>(c.y + s.base + i + 1 - w, 1, w, sy, sxy);
    finish_all<W, 1>(sy, sxy, sx, sxx, n, c.out, s.base + i);
  }
  for (; i < end; ++i) {
    Vec<1> sy[1], sxy[1];
    window_sums<1, 1>(c.y + s.base + i + 1 - w, 1, w, sy, sxy);
    finish_all<1, 1>(sy, sxy, c.window_x[w - 1], c.window_xx[w - 1], static_cast<double>(w), c.out, s.base + i);
  }
}

// Rows begin .. end-1 of one series: the cumulative road. The sums form one chain through the
// rows, so they are taken row by row into out[0..3] (going on from the row before, or the
// series' start); then the lines of those rows are computed side by side from them.
template <int W>
KELMORA_INLINE void range_cumulative(const Frame& c, const Series& s, int64_t begin, int64_t end) {
  // Rows whose sums are taken one after the other, then their lines side by side: few, so that
  // the divisions of one piece overlap the chain of adds of the next.
  constexpr int64_t kPiece = 2 * W;
  // The series' fields in locals: the row stores (int64) could otherwise alias them.
  const int64_t base = s.base, before = s.before;
  double* out[kColumns];
  for (int k = 0; k < kColumns; ++k) out[k] = c.out[k] + base;
  const double* y = c.y + base;
  const int* x = c.x ? c.x + base : nullptr;
  int64_t* row = c.row + base;
  int* x_out = c.x_out ? c.x_out + base : nullptr;
  Sums sums = begin == 0 ? s.start : Sums{out[0][begin - 1], out[1][begin - 1], out[2][begin - 1], out[3][begin - 1]};
  Vec<W> lane = splat<W>(0.0);  // 0, 1, ... W-1
  if constexpr (W > 1) {
    for (int j = 0; j < W; ++j) lane[j] = j;
  }
  for (int64_t p = begin; p < end; p += kPiece) {
    const int64_t q = std::min(end, p + kPiece);
    double sy = sums.y, sxy = sums.xy, sx = sums.x, sxx = sums.xx;
    for (int64_t i = p; i < q; ++i) {
      const int n = static_cast<int>(before + i + 1);
      const int xi = x ? x[i] : n;
      const double xd = xi;
      sy = ordered_add<1>(sy, y[i]);
      sxy = ordered_add<1>(xd * y[i], sxy);
      sx = next_sum_x(sx, xi);
      sxx = next_sum_xx(sxx, xi);
      out[0][i] = sy, out[1][i] = sxy, out[2][i] = sx, out[3][i] = sxx;
      row[i] = n;
      if (x_out) x_out[i] = n;
    }
    sums = {sy, sxy, sx, sxx};
    int64_t i = p;
    for (; i + W <= q; i += W) {
      const Vec<W> n = splat<W>(static_cast<double>(before + i + 1)) + lane;  // exact counts
      finish<W>(load<W>(out[0] + i), load<W>(out[1] + i), load<W>(out[2] + i), load<W>(out[3] + i), n, out, i);
    }
    for (; i < q; ++i) {
      finish<1>(out[0][i], out[1][i], out[2][i], out[3][i], static_cast<double>(before + i + 1), out, i);
    }
  }
}

// Rows begin .. end-1 of `lanes` series side by side (columns base .. of the block), in groups
// of U*W lanes, then W, then one.
// Row r of U*W series side by side, columns col.. of the block: a window road.
template <int W, int U>
KELMORA_INLINE void window_row(const Frame& c, int64_t col, int64_t r) {
  const int64_t w = c.window, width = c.width;
  const int64_t n = std::min(r + 1, w);
  Vec<W> sy[U], sxy[U];
  window_sums<W, U>(c.y + (r + 1 - n) * width + col, width, n, sy, sxy);
  finish_all<W, U>(sy, sxy, splat<W>(c.window_x[n - 1]), splat<W>(c.window_xx[n - 1]),
                   splat<W>(static_cast<double>(n)), c.out, r * width + col);
  if (c.panel) {
    for (int j = 0; j < U * W; ++j) c.row[r * width + col + j] = r + 1;
    if (c.x_out) for (int j = 0; j < U * W; ++j) c.x_out[r * width + col + j] = static_cast<int>(r + 1);
  }
}

// Row r of U*W series side by side, the cumulative road: each lane goes on from its own sums in
// the row before (out[0..3] there), or from its key's start. The rows of a band of columns are
// taken in order, all of the band's columns in each, so every column of the block is read and
// written in memory order.
template <int W, int U>
KELMORA_INLINE void cumulative_row(const Frame& c, int64_t col, int64_t r) {
  const int64_t width = c.width;
  const Vec<W> rows = splat<W>(static_cast<double>(r + 1));
  KELMORA_EACH_GROUP for (int u = 0; u < U; ++u) {
    const int64_t o = r * width + col + u * W;
    Vec<W> sy = splat<W>(0.0), sxy = sy, sx = sy, sxx = sy;
    if (r > 0) {
      sy = load<W>(c.out[0] + o - width), sxy = load<W>(c.out[1] + o - width);
      sx = load<W>(c.out[2] + o - width), sxx = load<W>(c.out[3] + o - width);
    } else if (c.lane_start) {
      double from[4][W];
      for (int j = 0; j < W; ++j) {
        for (int q = 0; q < 4; ++q) from[q][j] = c.lane_start[4 * (col + u * W + j) + q];
      }
      sy = load<W>(from[0]), sxy = load<W>(from[1]), sx = load<W>(from[2]), sxx = load<W>(from[3]);
    }
    const Vec<W> n = c.lane_before_d ? load<W>(c.lane_before_d + col + u * W) + rows : rows;  // exact counts
    const Vec<W> x = !c.x ? n : c.panel ? ints_at<W>(c.x + o) : splat<W>(static_cast<double>(c.x[r]));
    const Vec<W> v = load<W>(c.y + o);
    sy = ordered_add<W>(sy, v);
    sxy = ordered_add<W>(x * v, sxy);
    sx = x + sx;
    sxx = x * x + sxx;
    store<W>(c.out[0] + o, sy), store<W>(c.out[1] + o, sxy), store<W>(c.out[2] + o, sx), store<W>(c.out[3] + o, sxx);
    finish<W>(sy, sxy, sx, sxx, n, c.out, o);
    if (c.panel) {
      for (int j = 0; j < W; ++j) {
        const int64_t count = (c.lane_before ? c.lane_before[col + u * W + j] : 0) + r + 1;
        c.row[o + j] = count;
        if (c.x_out) c.x_out[o + j] = static_cast<int>(count);
      }
    }
  }
}

// The lane groups of U*V series from column `col` on while they fit before `last`, at row r.
template <int V, int U>
KELMORA_INLINE void window_groups(const Frame& c, int64_t& col, int64_t last, int64_t r) {
  for (; col + U * V <= last; col += U * V) window_row<V, U>(c, col, r);
}
template <int V, int U>
KELMORA_INLINE void cumulative_groups(const Frame& c, int64_t& col, int64_t last, int64_t r) {
  for (; col + U * V <= last; col += U * V) cumulative_row<V, U>(c, col, r);
}

template <int W>
KELMORA_INLINE void lanes_rows(const Frame& c, const Series& s, int64_t begin, int64_t end) {
  const int64_t last = s.base + s.lanes;
  for (int64_t r = begin; r < end; ++r) {
    int64_t col = s.base;
    if (c.window > 0) {
      window_groups<W, kUnroll>(c, col, last, r);
      window_groups<W, 1>(c, col, last, r);
      window_groups<1, 1>(c, col, last, r);
    } else {
      cumulative_groups<W, kUnroll>(c, col, last, r);
      cumulative_groups<W, 1>(c, col, last, r);
      cumulative_groups<1, 1>(c, col, last, r);
    }
    if (s.writes_rows && !c.panel) {
      c.row[r] = r + 1;
      if (c.x_out) c.x_out[r] = static_cast<int>(r + 1);
    }
  }
}

template <int W>
KELMORA_INLINE void rows_of(const Columns& columns, const Series& s, int64_t begin, int64_t end) {
  Frame c{columns.y, columns.x, {}, columns.row, columns.x_out, columns.window, columns.width,
          columns.panel, columns.window_x.data(), columns.window_xx.data(), columns.lane_start,
          columns.lane_before, columns.lane_before_d.empty() ? nullptr : columns.lane_before_d.data()};
  std::copy(columns.out, columns.out + kColumns, c.out);
  if (s.layout == Layout::kLanes) {
    lanes_rows<W>(c, s, begin, end);
  } else if (c.window > 0) {
    range_window<W>(c, s, begin, end);
    for (int64_t i = begin; i < end; ++i) {
      c.row[s.base + i] = i + 1;
      if (c.x_out) c.x_out[s.base + i] = static_cast<int>(i + 1);
    }
  } else {
    range_cumulative<W>(c, s, begin, end);
  }
}

// For the benchmark: the time of `steps` rounds of 12 independent W-lane adds whose sums stay in
// registers, which is what bounds a window road's throughput on this machine.
template <int W>
KELMORA_INLINE double add_seconds(int64_t steps) {
  Vec<W> a[12];
  KELMORA_EACH_GROUP for (int u = 0; u < 12; ++u) a[u] = splat<W>(static_cast<double>(u));
  const Vec<W> d = splat<W>(1e-300);
  const auto t = std::chrono::steady_clock::now();
  for (int64_t k = 0; k < steps; ++k) {
    KELMORA_EACH_GROUP for (int u = 0; u < 12; ++u) a[u] = a[u] + d;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t;
  double sink = 0.0;
  KELMORA_EACH_GROUP for (int u = 0; u < 12; ++u) {
    double v[W];
    std::memcpy(v, &a[u], sizeof v);
    sink += v[0];
  }
  asm volatile("" : : "x"(sink));
  return took.count();
}

// One entry point per width, compiled for its instructions.
[[gnu::target("avx512f")]] void rows_8(const Columns& c, const Series& s, int64_t begin, int64_t end) {
  rows_of<8>(c, s, begin, end);
}
[[gnu::target("avx2")]] void rows_4(const Columns& c, const Series& s, int64_t begin, int64_t end) {
  rows_of<4>(c, s, begin, end);
}
void rows_2(const Columns& c, const Series& s, int64_t begin, int64_t end) { rows_of<2>(c, s, begin, end); }
[[gnu::target("avx512f")]] double add_seconds_8(int64_t steps) { return add_seconds<8>(steps); }
[[gnu::target("avx2")]] double add_seconds_4(int64_t steps) { return add_seconds<4>(steps); }
double add_seconds_2(int64_t steps) { return add_seconds<2>(steps); }

using RowsFunction = void (*)(const Columns&, const Series&, int64_t, int64_t);

bool supported(int lanes) {
  return lanes == 2 || (lanes == 4 && __builtin_cpu_supports("avx2")) ||
         (lanes == 8 && __builtin_cpu_supports("avx512f"));
}
int widest() { return supported(8) ? 8 : supported(4) ? 4 : 2; }
std::atomic<int> g_lanes{widest()};

RowsFunction rows_function(int lanes) { return lanes == 8 ? &rows_8 : lanes == 4 ? &rows_4 : &rows_2; }

// Rows between two looks at the clock or at the stop flag: about 2^16 additions whatever the
// window and the lanes.
int64_t chunk_rows(int64_t window, int64_t lanes) {
  return std::max<int64_t>(1, (int64_t{1} << 16) / (std::max<int64_t>(window, 1) * lanes));
}

// Every series of one call on `threads` threads, the calling thread one of them, the GIL
// released. Each thread runs under MXCSR 0x1F80 and gives its own word back when it is done:
// every operand is loaded from memory after the load of 0x1F80 and every result stored before
// the restore, and the mxcsr asms clobber memory, so no arithmetic moves across them.
class Run {
 public:
  Run(const Columns& columns, std::vector<Series> series)
      : columns_(columns), series_(std::move(series)), rows_(rows_function(g_lanes.load())) {}

  // Throws py::error_already_set when a signal handler raised (KeyboardInterrupt for Ctrl-C).
  void go(int threads) {
    state_ = PyEval_SaveThread();
    last_check_ = std::chrono::steady_clock::now();
    std::vector<std::thread> helpers;
    const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), series_.size());
    try {
      while (helpers.size() + 1 < wanted) helpers.emplace_back([this] { work(false); });
    } catch (const std::system_error&) {
      // fewer threads than asked for: the ones there share the work
    }
    work(true);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (finished_ < helpers.size()) {
        done_.wait_for(lock, kCheckEvery);
        lock.unlock();
        check_in();
        lock.lock();
      }
    }
    for (auto& t : helpers) t.join();
    PyEval_RestoreThread(state_);
    if (stop_) throw py::error_already_set();
  }

 private:
  static constexpr auto kCheckEvery = std::chrono::milliseconds(50);

  void work(bool calling_thread) {
    {
      const LoopMxcsr guard;  // 0x1F80 while this thread works, then its own word back
      for (std::size_t i; !stop_ && (i = next_.fetch_add(1)) < series_.size();) run(series_[i], calling_thread);
    }
    if (!calling_thread) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
      done_.notify_one();
    }
  }

  void run(const Series& s, bool calling_thread) {
    Sums sums = s.start;
    const int64_t chunk = chunk_rows(columns_.window, s.layout == Layout::kLanes ? s.lanes : 1);
    for (int64_t begin = 0; begin < s.n; begin += chunk) {
      if (calling_thread ? !check_in() : stop_.load(std::memory_order_relaxed)) return;
      const int64_t end = std::min(s.n, begin + chunk);
      if (s.layout == Layout::kGathered) gathered_rows(columns_, s, begin, end, sums);
      else rows_(columns_, s, begin, end);
    }
  }

  // The calling thread, every kCheckEvery: Python's signal handlers, with the GIL. False once
  // one has raised; the other threads then stop at their next chunk.
  bool check_in() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check_ >= kCheckEvery) {
      PyEval_RestoreThread(state_);
      const bool raised = PyErr_CheckSignals() != 0;
      state_ = PyEval_SaveThread();
      last_check_ = std::chrono::steady_clock::now();
      if (raised) stop_ = true;
    }
    return !stop_;
  }

  const Columns columns_;
  const std::vector<Series> series_;
  const RowsFunction rows_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  PyThreadState* state_ = nullptr;
  std::chrono::steady_clock::time_point last_check_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t finished_ = 0;
};

template <typename T>
T* data_of(const py::array& a, const char* name, py::ssize_t size, bool writes) {
  // An equivalent dtype, not the very object: an array unpickled in another process has its own.
  if (!py::isinstance<py::array_t<T, py::array::c_style>>(a) || !(a.flags() & py::array::c_style) || a.size() != size ||
      (writes && !a.writeable())) {
    throw py::type_error(std::string(name) + ": not a prepared array");
  }
  return static_cast<T*>(const_cast<void*>(a.data()));
}

// Columns 0 .. width-1 of a (rows, width) block as lane series, each a band of columns taken
// whole by a thread and walked row by row, all of the band's columns in each, so that it reads
// and writes runs of memory: a band per thread, and for a window road bands narrow enough that
// the rows its windows read stay in cache.
std::vector<Series> lane_series(int64_t rows, int64_t width, int64_t window, int threads) {
  const int64_t lanes = g_lanes.load();
  // A window's rows of a band are read again by the next windows: at most kBand columns, so
  // that they stay in the second-level cache.
  constexpr int64_t kBand = 256;
  int64_t bands = std::max<int64_t>(1, std::min<int64_t>(width / lanes, threads));
  if (window > 0) bands = std::max(bands, (width + kBand - 1) / kBand);
  const int64_t group = ((width + bands - 1) / bands + lanes - 1) / lanes * lanes;
  std::vector<Series> series;
  for (int64_t col = 0; col < width; col += group) {
    series.push_back({Layout::kLanes, rows, col, std::min(group, width - col), nullptr, col == 0});
  }
  return series;
}

// The width of a date-ordered panel: every key once in the first `width` rows, and each row's key
// that of the row `width` before it; 0 when the keys do not repeat so.
int64_t panel_width(const int64_t* codes, int64_t rows, int64_t groups) {
  if (groups < 2 || rows % groups != 0) return 0;
  std::vector<char> seen(static_cast<std::size_t>(groups), 0);
  for (int64_t i = 0; i < groups; ++i) {
    if (codes[i] < 0 || codes[i] >= groups || seen[codes[i]]) return 0;
    seen[codes[i]] = 1;
  }
  for (int64_t i = groups; i < rows; ++i) {
    if (codes[i] != codes[i - groups]) return 0;
  }
  return groups;
}

// The groups of a key column: codes[i] in [0, groups) names row i's group. Each group is a range
// of rows when its rows are adjacent, else its rows' positions in order (`positions` holds them).
std::vector<Series> groups_of(const int64_t* codes, int64_t rows, int64_t groups, std::vector<int64_t>& positions) {
  std::vector<int64_t> count(static_cast<std::size_t>(groups), 0), first(static_cast<std::size_t>(groups), -1);
  bool adjacent = true;
  for (int64_t i = 0, previous = -1; i < rows; ++i) {
    const int64_t g = codes[i];
    if (g < 0 || g >= groups) throw py::value_error("by: a group code out of range");
    ++count[g];
    if (g != previous) {
      if (first[g] >= 0) adjacent = false;
      else first[g] = i;
      previous = g;
    }
  }
  std::vector<Series> series;
  series.reserve(static_cast<std::size_t>(groups));
  if (adjacent) {
    for (int64_t g = 0; g < groups; ++g) series.push_back({Layout::kRange, count[g], first[g], 1, nullptr, true});
    return series;
  }
  positions.resize(static_cast<std::size_t>(rows));
  std::vector<int64_t> next(static_cast<std::size_t>(groups));
  for (int64_t g = 0, at = 0; g < groups; at += count[g], ++g) next[g] = at;
  for (int64_t i = 0; i < rows; ++i) positions[next[codes[i]]++] = i;
  for (int64_t g = 0, at = 0; g < groups; at += count[g], ++g) {
    series.push_back({Layout::kGathered, count[g], 0, 1, positions.data() + at, true});
  }
  return series;
}

// road(y, x, window, codes, groups, out, row, x_out, threads, start, before): y a C-contiguous
// float64 (N,) or (N, m); x None or int32 (N,); codes None or int64 (N,) for a 1-D y; out float64
// (9,) + y.shape; row int64 (N,); x_out None (x given) or int32 (N,). Fills out, row and x_out.
// start (float64 (groups, 4): sum_y, sum_xy, sum_x, sum_xx) and before (int64 (groups,)), with
// codes and no window, go on with each group's cumulative road from rows seen earlier.
void road(const py::array& y_in, const py::object& x_in, int64_t window, const py::object& codes_in, int64_t groups,
          const py::array& out_in, const py::array& row_in, const py::object& x_out_in, int threads,
          const py::object& start_in, const py::object& before_in) {
  if (y_in.ndim() != 1 && y_in.ndim() != 2) throw py::type_error("y: not a prepared array");
  if (window < 0) throw py::value_error("window < 0");
  const int64_t rows = y_in.shape(0), width = y_in.ndim() == 2 ? y_in.shape(1) : 1;
  Columns c{};
  c.window = window;
  c.y = data_of<double>(y_in, "y", rows * width, false);
  if (!x_in.is_none()) c.x = data_of<int>(x_in.cast<py::array>(), "x", rows, false);
  double* out = data_of<double>(out_in, "out", kColumns * rows * width, true);
  for (int k = 0; k < kColumns; ++k) c.out[k] = out + k * rows * width;
  c.row = data_of<int64_t>(row_in, "row", rows, true);
  if (!x_out_in.is_none()) c.x_out = data_of<int>(x_out_in.cast<py::array>(), "x_out", rows, true);
  if (window > 0) {
    const int64_t most = std::min(window, rows);
    c.window_x.resize(static_cast<std::size_t>(most));
    c.window_xx.resize(static_cast<std::size_t>(most));
    const LoopMxcsr guard;
    double sx = 0.0, sxx = 0.0;
    for (int64_t k = 0; k < most; ++k) {
      c.window_x[k] = sx = next_sum_x(sx, static_cast<int>(k + 1));
      c.window_xx[k] = sxx = next_sum_xx(sxx, static_cast<int>(k + 1));
    }
  }

  std::vector<int64_t> positions;
  std::vector<Series> series;
  std::vector<double> lane_start;
  std::vector<int64_t> lane_before;
  if (!codes_in.is_none()) {
    if (width != 1 || y_in.ndim() != 1) throw py::type_error("by: takes a 1-D y");
    const int64_t* codes = data_of<int64_t>(codes_in.cast<py::array>(), "codes", rows, false);
    const double* start = nullptr;
    const int64_t* before = nullptr;
    if (!start_in.is_none()) {
      if (window != 0) throw py::value_error("start: a windowed road starts from its rows");
      start = data_of<double>(start_in.cast<py::array>(), "start", 4 * groups, false);
      before = data_of<int64_t>(before_in.cast<py::array>(), "before", groups, false);
    }
    if (const int64_t keys = panel_width(codes, rows, groups); keys > 0) {
      // A panel: the (rows / keys, keys) block it is, one lane a key, each key's state its lane's.
      c.width = keys;
      c.panel = true;
      series = lane_series(rows / keys, keys, window, threads);
      if (start != nullptr) {
        lane_start.resize(static_cast<std::size_t>(4 * keys));
        lane_before.resize(static_cast<std::size_t>(keys));
        c.lane_before_d.resize(static_cast<std::size_t>(keys));
        for (int64_t j = 0; j < keys; ++j) {
          const int64_t g = codes[j];
          if (before[g] < 0 || before[g] + rows / keys > INT_MAX) throw py::value_error("before: out of range");
          std::copy(start + 4 * g, start + 4 * g + 4, lane_start.begin() + 4 * j);
          lane_before[j] = before[g];
          c.lane_before_d[j] = static_cast<double>(before[g]);
        }
        c.lane_start = lane_start.data(), c.lane_before = lane_before.data();
      }
    } else {
      series = groups_of(codes, rows, groups, positions);
      if (start != nullptr) {
        for (int64_t g = 0; g < groups; ++g) {
          if (before[g] < 0 || before[g] + series[g].n > INT_MAX) throw py::value_error("before: out of range");
          series[g].start = {start[4 * g], start[4 * g + 1], start[4 * g + 2], start[4 * g + 3]};
          series[g].before = before[g];
        }
      }
    }
  } else if (y_in.ndim() == 1) {
    series.push_back({Layout::kRange, rows, 0, 1, nullptr, true});
  } else {
    c.width = width;
    series = lane_series(rows, width, window, threads);
  }
  // The longest first: the last series to start are short ones, which keeps the threads busy.
  std::stable_sort(series.begin(), series.end(),
                   [](const Series& a, const Series& b) { return a.n * a.lanes > b.n * b.lanes; });
  Run(c, std::move(series)).go(threads);
}

// For the tests and the benchmark: the lane width the road and the ufuncs' contiguous loops use
// (2, 4 or 8), or 0 for the widest this CPU has; gives the road's it replaces. A width the CPU
// lacks is refused.
int set_lanes(int lanes) {
  if (lanes == 0) lanes = widest();
  if (!supported(lanes) || !set_ufunc_lanes(lanes)) {
    throw py::value_error("set_lanes: this CPU has no " + std::to_string(lanes) + "-lane doubles");
  }
  return g_lanes.exchange(lanes);
}

}  // namespace

void add_road(py::module_& m) {
  m.def("road", &road, py::arg("y"), py::arg("x"), py::arg("window"), py::arg("codes"), py::arg("groups"),
        py::arg("out"), py::arg("row"), py::arg("x_out"), py::arg("threads"), py::arg("start") = py::none(),
        py::arg("before") = py::none());
  m.def("set_lanes", &set_lanes, py::arg("lanes"));
  m.def("add_seconds", [](int lanes, int64_t steps) {
    if (!supported(lanes)) throw py::value_error("add_seconds: this CPU has no such lanes");
    const py::gil_scoped_release free;
    const LoopMxcsr guard;
    return lanes == 8 ? add_seconds_8(steps) : lanes == 4 ? add_seconds_4(steps) : add_seconds_2(steps);
  }, py::arg("lanes"), py::arg("steps"));  // for the benchmark
}

}  // namespace kelmora::python
