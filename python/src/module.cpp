// kelmora._kelmora: the exports and the road of the fit over whole arrays, each in one compiled
// loop of the core arithmetic. The Python layer (kelmora/_arrays.py) hands every argument in as
// a contiguous array of exactly its type, of one element (the same for every row) or of n.
//
// A loop runs under MXCSR 0x1F80 whatever the caller set, as each DLL export does, but the guard
// is taken once per loop: the caller's word is read, 0x1F80 loaded when the control bits differ,
// and the word restored exactly afterwards. Each operand is loaded from an array and each result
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
#include "road.hpp"

namespace py = pybind11;
static_assert(sizeof(int) == 4, "an int argument is 32 bits, as the DLLs take it");

namespace {

using kelmora::boundary::kDefaultMxcsr;
using kelmora::boundary::kStickyFlags;

unsigned get_mxcsr() {
  unsigned w;
  asm volatile("stmxcsr %0" : "=m"(w) : : "memory");
  return w;
}
void set_mxcsr(unsigned w) { asm volatile("ldmxcsr %0" : : "m"(w) : "memory"); }

// The guard of a whole call of the package (kelmora/_arrays.py), around numpy's conversions too:
// enter() gives the caller's word and loads 0x1F80 when its control bits differ; leave(word)
// then restores it exactly. Where it loaded nothing, numpy may have cleared the caller's sticky
// flags (it clears them to look for errors of its own): leave() raises them again.
unsigned enter() {
  const unsigned caller = get_mxcsr();
  if ((caller & ~kStickyFlags) != kDefaultMxcsr) set_mxcsr(kDefaultMxcsr);
  return caller;
}
void leave(unsigned caller) {
  if ((caller & ~kStickyFlags) != kDefaultMxcsr) {
    set_mxcsr(caller);
  } else if (const unsigned now = get_mxcsr(); (now & caller) != caller) {
    set_mxcsr(now | caller);
  }
}

// enter() and leave() around a scope: each loop holds one, so that it keeps to 0x1F80 however it
// is called.
class DefaultMxcsr {
 public:
  DefaultMxcsr() : caller_(enter()) {}
  ~DefaultMxcsr() { leave(caller_); }
  DefaultMxcsr(const DefaultMxcsr&) = delete;
  DefaultMxcsr& operator=(const DefaultMxcsr&) = delete;

 private:
  const unsigned caller_;
};

// One argument over the rows: its one value for every row (step 0), or one per row.
template <typename T>
struct Column {
  const T* data;
  py::ssize_t step;
  T operator[](py::ssize_t i) const { return data[i * step]; }
};

template <typename T>
Column<T> column(const py::handle& arg, py::ssize_t n, std::size_t position) {
  auto a = py::reinterpret_borrow<py::array>(arg);
  if (!a.dtype().is(py::dtype::of<T>()) || !(a.flags() & py::array::c_style) || a.ndim() != 1 ||
      (a.size() != 1 && a.size() != n)) {
    throw py::type_error("argument " + std::to_string(position + 1) + ": not a prepared column");
  }
  return {static_cast<const T*>(a.data()), a.size() == 1 ? 0 : 1};
}

// f over n rows: each argument a column, the result an array of n.
template <typename R, typename... A, typename F, std::size_t... I>
py::array over_rows(F f, py::ssize_t n, const py::tuple& args, std::index_sequence<I...>) {
  if (args.size() != sizeof...(A)) throw py::type_error("wrong number of arguments");
  const auto columns = std::make_tuple(column<A>(args[I], n, I)...);
  py::array_t<R> out(n);
  R* o = out.mutable_data();
  {
    DefaultMxcsr guard;
    for (py::ssize_t i = 0; i < n; ++i) o[i] = f(std::get<I>(columns)[i]...);
  }
  return out;
}

// The loop of one function, its result and argument types those of the lambda f.
template <typename F, typename R, typename... A>
py::cpp_function kernel_of(F f, R (F::*)(A...) const) {
  return py::cpp_function([f](py::ssize_t n, const py::tuple& args) {
    return over_rows<R, A...>(f, n, args, std::index_sequence_for<A...>{});
  });
}
template <typename F>
py::cpp_function kernel(F f) {
  return kernel_of(f, &F::operator());
}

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
  py::dict functions, names, native_callers;
  {
    using namespace kelmora;
#define KELMORA_FUNCTION(name, result, params, expr)      \
  functions[#name] = kernel([] params -> result { return expr; }); \
  native_callers[#name] = native_caller([] params -> result { return expr; });
#define KELMORA_NAME(library, name, serves, arguments, result, doc) \
  names[py::make_tuple(#library, #name)] = py::make_tuple(#serves, arguments, #result, doc);
#include "bindings.inc"
  }
  m.attr("__version__") = KELMORA_PACKAGE_VERSION;
  m.attr("functions") = functions;
  m.attr("names") = names;
  m.attr("native_callers") = native_callers;  // for the tests
  kelmora::python::add_road(m);
  m.def("enter", &enter);
  m.def("leave", &leave, py::arg("caller"));
  m.def("get_mxcsr", &get_mxcsr);  // for the tests, which call under a hostile state
  m.def("set_mxcsr", &set_mxcsr, py::arg("word"));
}
