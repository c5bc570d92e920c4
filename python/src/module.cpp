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
#include "road.hpp"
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
  m.def("set_masked_call", [](py::object call, py::type unmarked_type) {
    set_masked_call(call.ptr(), unmarked_type.ptr());
  });
  m.def("checked_loop_held_gil", &checked_loop_held_gil);  // for the tests
  kelmora::python::add_road(m);
  m.def("enter", &enter);
  m.def("leave", &leave, py::arg("caller"));
  m.def("get_mxcsr", &get_mxcsr);  // for the tests, which call under a hostile state
  m.def("set_mxcsr", &set_mxcsr, py::arg("word"));
}
