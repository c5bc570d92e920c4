// kelmora._kelmora: the exports as numpy ufuncs (ufuncs.cpp) and the road of the fit over a whole
// series, each in one compiled loop of the core arithmetic.
//
// A loop runs under MXCSR 0x1F80 whatever the caller set, as each DLL export does, but the guard
// is taken once per loop (mxcsr.hpp). Each operand is loaded from an array and each result
// stored to one, and the mxcsr asms clobber memory, so no arithmetic moves across them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>

#include "kelmora/arithmetic.hpp"
#include "kelmora/boundary.hpp"
#include "mxcsr.hpp"
#include "ufuncs.hpp"

namespace py = pybind11;
static_assert(sizeof(int) == 4, "an int argument is 32 bits, as the DLLs take it");

namespace {

using namespace kelmora::python;

// For the tests: calls the function at `address` (an export of the native edition, of f's
// type) with MXCSR set to `mxcsr` only around the call itself, the arguments converted before
// (a conversion that compares a signalling NaN would trap under an unmasked invalid operation),
// and gives its result and MXCSR as the call left it.
template <typename F, typename R, typename... A>
py::cpp_function native_caller_of(F, R (F::*)(A...) const) {
  return py::cpp_function([](std::uintptr_t address, unsigned mxcsr, const py::tuple& args) {
    const auto values = args.cast<std::tuple<A...>>();
    const auto f = reinterpret_cast<R (*)(A...)>(address);
    set_mxcsr(mxcsr);
    const R result = std::apply(f, values);
    const unsigned after = get_mxcsr();
    set_mxcsr(kDefaultMxcsr);
    return py::make_tuple(result, after);
  });
}
template <typename F>
py::cpp_function native_caller(F f) {
  return native_caller_of(f, &F::operator());
}

// The road of the fit, as kelmora-call fit runs it through a DLL: for each row the running sums
// (SUMy_ch, SUMxy_ch, SUMx_ch, SUMxx_ch, SUMyy_ch), then c_ch, b_ch, bb_ch, y_ch and x_ch, with
// lead = NaN. window = 0 keeps the sums from the first row, with the series' x; window = N starts
// them from zero at each row over its last N rows (all rows so far, before the N-th), taking them
// in at x = 1, 2, ... n, so that x_ch, the line at x = n, is the line at that row (x_in unread).
py::dict road(const py::array_t<double, py::array::c_style>& y_in,
              const py::array_t<int, py::array::c_style>& x_in, py::ssize_t window) {
  const py::ssize_t rows = y_in.size();
  if (x_in.size() != rows) throw py::value_error("x and y differ in length");
  if (window < 0) throw py::value_error("window < 0");
  const double* y = y_in.data();
  const int* x = x_in.data();
  py::array_t<double> sum_y(rows), sum_xy(rows), sum_x(rows), sum_xx(rows), denom(rows), reversed(rows),
      slope(rows), intercept(rows), at_n(rows);
  double *sy = sum_y.mutable_data(), *sxy = sum_xy.mutable_data(), *sx = sum_x.mutable_data(),
         *sxx = sum_xx.mutable_data(), *c = denom.mutable_data(), *b = reversed.mutable_data(),
         *bb = slope.mutable_data(), *yc = intercept.mutable_data(), *xc = at_n.mutable_data();
  {
    DefaultMxcsr guard;
    const double lead = std::nan("");
    double s_y = 0.0, s_xy = 0.0, s_x = 0.0, s_xx = 0.0;
    for (py::ssize_t i = 0; i < rows; ++i) {
      py::ssize_t first = i;
      if (window > 0) {
        first = i + 1 > window ? i + 1 - window : 0;
        s_y = s_xy = s_x = s_xx = 0.0;
      }
      for (py::ssize_t k = first; k <= i; ++k) {
        const int at = window > 0 ? static_cast<int>(k - first + 1) : x[k];
        s_y = kelmora::next_sum_y(s_y, y[k]);
        s_xy = kelmora::next_sum_xy(s_xy, y[k], at);
        s_x = kelmora::next_sum_x(s_x, at);
        s_xx = kelmora::next_sum_xx(s_xx, at);
      }
      const int n = static_cast<int>(window > 0 ? i + 1 - first : i + 1);
      sy[i] = s_y, sxy[i] = s_xy, sx[i] = s_x, sxx[i] = s_xx;
      c[i] = kelmora::denominator(s_x, s_xx, n);
      b[i] = kelmora::reversed_slope(lead, s_y, s_xy, s_x, n, c[i]);
      bb[i] = kelmora::flipped_slope(lead, c[i], b[i]);
      yc[i] = kelmora::intercept(lead, s_y, s_x, n, c[i], bb[i]);
      xc[i] = kelmora::line_at_n(lead, n, c[i], bb[i], yc[i]);
    }
  }
  py::dict out;
  out["sum_y"] = sum_y, out["sum_xy"] = sum_xy, out["sum_x"] = sum_x, out["sum_xx"] = sum_xx;
  out["c_ch"] = denom, out["b_ch"] = reversed, out["bb_ch"] = slope, out["y_ch"] = intercept;
  out["x_ch"] = at_n;
  return out;
}

}  // namespace

PYBIND11_MODULE(_kelmora, m) {
  m.doc() = "The compiled loops behind kelmora.indicator, kelmora.exit and kelmora.road.";
  py::dict native_callers;
  {
    using namespace kelmora;
#define KELMORA_FUNCTION(name, result, params, expr) \
  native_callers[#name] = native_caller([] params -> result { return expr; });
#define KELMORA_NAME(library, name, serves, arguments, result, doc)
#include "bindings.inc"
  }
  m.attr("__version__") = KELMORA_PACKAGE_VERSION;
  PyObject* ufuncs = make_ufuncs();
  if (ufuncs == nullptr) throw py::error_already_set();
  m.attr("ufuncs") = py::reinterpret_steal<py::object>(ufuncs);
  m.attr("native_callers") = native_callers;  // for the tests
  m.def("road", &road, py::arg("y"), py::arg("x"), py::arg("window"));
  m.def("enter", &enter);
  m.def("leave", &leave, py::arg("caller"));
  m.def("get_mxcsr", &get_mxcsr);  // for the tests, which call under a hostile state
  m.def("set_mxcsr", &set_mxcsr, py::arg("word"));
}
