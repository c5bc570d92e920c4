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
#include "road.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kelmora/arithmetic.hpp"
#include "kelmora/boundary.hpp"
#include "mxcsr.hpp"

namespace py = pybind11;

namespace kelmora::python {
namespace {

using std::int64_t;
constexpr int kColumns = 9;  // sum_y, sum_xy, sum_x, sum_xx, c_ch, b_ch, bb_ch, y_ch, x_ch

// What every series of one call shares: the inputs and the output columns.
struct Columns {
  const double* y;
  const int* x;  // null: x = 1, 2, ... n within each series
  double* out[kColumns];
  int64_t* row;  // 1, 2, ... n within each series
  int* x_out;    // null when x is given: the result shows the caller's x
  int64_t window;  // 0: cumulative
};

// One series. Its k-th row is at position p(k) of y and of the output columns, and at q(k) of x,
// row and x_out: a range of rows, rows gathered from anywhere (a group of interleaved keys), or
// a column of a 2-D y, whose rows all share one x and one row column.
enum class Layout { kRange, kGathered, kColumn };
struct Sums {
  double y = 0.0, xy = 0.0, x = 0.0, xx = 0.0;
};

struct Series {
  Layout layout;
  int64_t n;
  int64_t base;                // kRange: the first row; kColumn: the column
  int64_t step;                // kColumn: the number of columns
  const int64_t* positions;    // kGathered
  bool writes_rows;            // false for every column of a 2-D y but the first
  Sums start{};                // a cumulative road that goes on from earlier rows: their sums
  int64_t before = 0;          // and how many there were
};

template <Layout L>
struct Place {
  const Series& s;
  int64_t p(int64_t k) const {
    if constexpr (L == Layout::kRange) return s.base + k;
    else if constexpr (L == Layout::kGathered) return s.positions[k];
    else return k * s.step + s.base;
  }
  int64_t q(int64_t k) const {
    if constexpr (L == Layout::kColumn) return k;
    else return p(k);
  }
};

// What a series carries from one chunk of its rows to the next (Sums): the running sums; with a
// window, the sums of x and x*x over 1..n, which grow until the window is full and then stay (the
// same steps from zero give the same bits), while y's sums are taken afresh for every row.

template <Layout L>
void run_rows(const Columns& c, const Series& s, int64_t begin, int64_t end, Sums& sums) {
  const Place<L> at{s};
  const double lead = std::nan("");
  for (int64_t i = begin; i < end; ++i) {
    int n;
    if (c.window > 0) {
      n = static_cast<int>(std::min(i + 1, c.window));
      if (i < c.window) {
        sums.x = next_sum_x(sums.x, n);
        sums.xx = next_sum_xx(sums.xx, n);
      }
      const int64_t first = i + 1 - n;
      double sy = 0.0, sxy = 0.0;
      for (int64_t k = first; k <= i; ++k) {
        const double yk = c.y[at.p(k)];
        sy = next_sum_y(sy, yk);
        sxy = next_sum_xy(sxy, yk, static_cast<int>(k - first + 1));
      }
      sums.y = sy, sums.xy = sxy;
    } else {
      n = static_cast<int>(s.before + i + 1);
      const int x = c.x ? c.x[at.q(i)] : n;
      const double yi = c.y[at.p(i)];
      sums.y = next_sum_y(sums.y, yi);
      sums.xy = next_sum_xy(sums.xy, yi, x);
      sums.x = next_sum_x(sums.x, x);
      sums.xx = next_sum_xx(sums.xx, x);
    }
    const double denom = denominator(sums.x, sums.xx, n);
    const double reversed = reversed_slope(lead, sums.y, sums.xy, sums.x, n, denom);
    const double slope = flipped_slope(lead, denom, reversed);
    const double at_zero = intercept(lead, sums.y, sums.x, n, denom, slope);
    const int64_t o = at.p(i);
    c.out[0][o] = sums.y, c.out[1][o] = sums.xy, c.out[2][o] = sums.x, c.out[3][o] = sums.xx;
    c.out[4][o] = denom, c.out[5][o] = reversed, c.out[6][o] = slope, c.out[7][o] = at_zero;
    c.out[8][o] = line_at_n(lead, n, denom, slope, at_zero);
    if (s.writes_rows) {
      c.row[at.q(i)] = s.before + i + 1;
      if (c.x_out) c.x_out[at.q(i)] = static_cast<int>(s.before + i + 1);
    }
  }
}

// Rows between two looks at the clock or at the stop flag: about 2^16 additions whatever the
// window, well under a millisecond.
int64_t chunk_rows(int64_t window) { return std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(window, 1)); }

// Every series of one call on `threads` threads, the calling thread one of them, the GIL
// released. Each thread runs under MXCSR 0x1F80 and gives its own word back when it is done:
// every operand is loaded from memory after the load of 0x1F80 and every result stored before
// the restore, and the mxcsr asms clobber memory, so no arithmetic moves across them.
class Run {
 public:
  Run(const Columns& columns, std::vector<Series> series)
      : columns_(columns), series_(std::move(series)), chunk_(chunk_rows(columns.window)) {}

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
      for (std::size_t i; !stop_ && (i = next_.fetch_add(1)) < series_.size();) {
        const Series& s = series_[i];
        switch (s.layout) {
          case Layout::kRange: run<Layout::kRange>(s, calling_thread); break;
          case Layout::kGathered: run<Layout::kGathered>(s, calling_thread); break;
          case Layout::kColumn: run<Layout::kColumn>(s, calling_thread); break;
        }
      }
    }
    if (!calling_thread) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
      done_.notify_one();
    }
  }

  template <Layout L>
  void run(const Series& s, bool calling_thread) {
    Sums sums = s.start;
    for (int64_t begin = 0; begin < s.n; begin += chunk_) {
      if (calling_thread ? !check_in() : stop_.load(std::memory_order_relaxed)) return;
      run_rows<L>(columns_, s, begin, std::min(s.n, begin + chunk_), sums);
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
  const int64_t chunk_;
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
    for (int64_t g = 0; g < groups; ++g) series.push_back({Layout::kRange, count[g], first[g], 1, nullptr, true, {}, 0});
    return series;
  }
  positions.resize(static_cast<std::size_t>(rows));
  std::vector<int64_t> next(static_cast<std::size_t>(groups));
  for (int64_t g = 0, at = 0; g < groups; at += count[g], ++g) next[g] = at;
  for (int64_t i = 0; i < rows; ++i) positions[next[codes[i]]++] = i;
  for (int64_t g = 0, at = 0; g < groups; at += count[g], ++g) {
    series.push_back({Layout::kGathered, count[g], 0, 1, positions.data() + at, true, {}, 0});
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

  std::vector<int64_t> positions;
  std::vector<Series> series;
  if (!codes_in.is_none()) {
    if (width != 1 || y_in.ndim() != 1) throw py::type_error("by: takes a 1-D y");
    const int64_t* codes = data_of<int64_t>(codes_in.cast<py::array>(), "codes", rows, false);
    series = groups_of(codes, rows, groups, positions);
    if (!start_in.is_none()) {
      if (window != 0) throw py::value_error("start: a windowed road starts from its rows");
      const double* start = data_of<double>(start_in.cast<py::array>(), "start", 4 * groups, false);
      const int64_t* before = data_of<int64_t>(before_in.cast<py::array>(), "before", groups, false);
      for (int64_t g = 0; g < groups; ++g) {
        if (before[g] < 0 || before[g] + series[g].n > INT_MAX) throw py::value_error("before: out of range");
        series[g].start = {start[4 * g], start[4 * g + 1], start[4 * g + 2], start[4 * g + 3]};
        series[g].before = before[g];
      }
    }
  } else if (y_in.ndim() == 1) {
    series.push_back({Layout::kRange, rows, 0, 1, nullptr, true, {}, 0});
  } else {
    for (int64_t j = 0; j < width; ++j) series.push_back({Layout::kColumn, rows, j, width, nullptr, j == 0, {}, 0});
  }
  // The longest first: the last series to start are short ones, which keeps the threads busy.
  std::stable_sort(series.begin(), series.end(), [](const Series& a, const Series& b) { return a.n > b.n; });
  Run(c, std::move(series)).go(threads);
}

}  // namespace

void add_road(py::module_& m) {
  m.def("road", &road, py::arg("y"), py::arg("x"), py::arg("window"), py::arg("codes"), py::arg("groups"),
        py::arg("out"), py::arg("row"), py::arg("x_out"), py::arg("threads"), py::arg("start") = py::none(),
        py::arg("before") = py::none());
}

}  // namespace kelmora::python
