// Each export as a numpy ufunc, from the export table (bindings.inc): its name, its docstring and
// one loop of the table's types (double as float64, int as int32, the result likewise), so that
// broadcasting, out=, where=, pandas, masked and dask arrays come through numpy's own protocol.
//
// Arguments of other dtypes are resolved here, not cast by numpy's rules, which would wrap an
// int64 into an int32 or round a uint64 into a double without a word:
// - a dtype every value of which is exactly the table's type (int8 to int32 and uint8/16 for an
//   int; floats of at most 64 bits and integers of at most 32 bits for a double) is widened;
// - int64, uint32, uint64, for an int floats, and for a double long double reach a checked loop
//   that takes each value as it is, refuses one the DLL could not take (an int not whole or
//   beyond 32 bits, a double argument's value that is not a double exactly) with an error naming
//   the argument, and only then calls;
// - anything else (bool, complex, long double for an int, object, strings) is refused by its dtype.
// A value a masked array, a nullable pandas column or a polars Series marks missing is neither
// checked nor computed: such a call goes through kelmora/_masked.py, which calls with where= the
// unmarked elements.
// Every call is guarded (see mxcsr.hpp): the ufunc's vectorcall is wrapped in enter()/leave(), so
// that numpy's conversions run under 0x1F80 and the sticky flags that numpy clears around each
// loop come back; each inner loop also holds its own guard, however numpy reaches it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kelmora_ufuncs_ARRAY_API
#define PY_UFUNC_UNIQUE_SYMBOL kelmora_ufuncs_UFUNC_API
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelmora/arithmetic.hpp"
#include "kelmora/bands.hpp"
#include "kelmora/bits.hpp"
#include "mxcsr.hpp"
#include "ufuncs.hpp"

namespace {

using namespace kelmora::python;

// The core functions, one per function of the table (the names of an alias group share one).
namespace fn {
#define KELMORA_FUNCTION(name, result, params, expr) \
  struct k_##name {                                \
    static result call params {                    \
      using namespace kelmora;                     \
      return expr;                                 \
    }                                              \
  };
#define KELMORA_NAME(library, name, serves, arguments, result, doc)
#include "bindings.inc"
#undef KELMORA_FUNCTION
#undef KELMORA_NAME

// The band classifiers as the package's loops compute them: the core's test (bands.cpp: lower <
// level <= upper on the bits, or a NaN), with its three compares combined as bits and the result
// chosen by a mask, so that random levels cost no mispredicted branch. The table's expression
// reads the out-of-band value through a volatile reference, which is for the DLL's code (it
// keeps the value in read-only memory) and would force a branch here.
inline bool in_band(double level, kelmora::bands::Band band) {
  using kelmora::bits::of;
  const std::uint64_t v = of(level);
  return (v > of(band.lower)) & ((v <= of(band.upper)) | ((v & ~kelmora::bits::kSign) > kelmora::bits::kInfinity));
}
inline double chosen(bool in, double in_band_value) {
  const auto mask = std::uint64_t{0} - static_cast<std::uint64_t>(in);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(in_band_value) & mask) |
                               (std::bit_cast<std::uint64_t>(kelmora::kOutOfBand) & ~mask));
}
double rsi_band(double, double level) { return chosen(in_band(level, kelmora::bands::kRsi), kelmora::kRsiInBand); }
double regl_band(double, double level) { return chosen(in_band(level, kelmora::bands::kReg), kelmora::kReglInBand); }
double regr_band(double, double level) { return chosen(in_band(level, kelmora::bands::kReg), kelmora::kRegrInBand); }
double regp_band(double, double) { return kelmora::kOutOfBand; }

// gap_magnitude (bands.cpp) decided the same way: the magnitude above, in or below the band
// (a NaN level in it), as the core chooses it on the bits; then for a positive dir that magnitude
// quieted, for a negative one quieted and its sign flipped, else +0.0, each chosen by a mask.
double gap(double, double level, double mag_hi, double mag_mid, double mag_lo, double dir) {
  using kelmora::bits::kInfinity, kelmora::bits::kQuiet, kelmora::bits::kSign, kelmora::bits::of;
  const auto mask = [](bool b) { return std::uint64_t{0} - static_cast<std::uint64_t>(b); };
  const std::uint64_t v = of(level), hi = of(mag_hi), mid = of(mag_mid), lo = of(mag_lo);
  const bool above = (v > of(kelmora::bands::kGapMid.upper)) & (v <= kInfinity);
  const bool middle = ((v > of(kelmora::bands::kGapMid.lower)) & (v <= kInfinity)) | ((v & ~kSign) > kInfinity);
  std::uint64_t m = (hi & mask(above)) | (((mid & mask(middle)) | (lo & ~mask(middle))) & ~mask(above));
  m |= kQuiet & mask((m & ~kSign) > kInfinity);  // bits::quieted
  const std::uint64_t d = of(dir);
  const bool positive = (d > 0) & (d <= kInfinity);
  const bool negative = (d > kSign) & (d <= (kSign | kInfinity));
  return std::bit_cast<double>((m & mask(positive)) | ((m ^ kSign) & mask(negative)));
}
}  // namespace fn

// The function a loop computes for a core function of the table: itself, but for the bands.
template <auto F>
constexpr auto loop_function = F;
template <>
constexpr auto loop_function<&fn::k_rsi_ch::call> = &fn::rsi_band;
template <>
constexpr auto loop_function<&fn::k_regl_ch::call> = &fn::regl_band;
template <>
constexpr auto loop_function<&fn::k_regr_ch::call> = &fn::regr_band;
template <>
constexpr auto loop_function<&fn::k_regp_ch::call> = &fn::regp_band;
template <>
constexpr auto loop_function<&fn::k_gap_ch::call> = &fn::gap;

constexpr double kIntMin = -2147483648.0, kIntMax = 2147483647.0;

template <typename T>
constexpr char npy_type = sizeof(T) == 4 ? NPY_INT32 : NPY_DOUBLE;

// The vectors the contiguous loops use, in doubles: the widest this CPU has, or what the tests set.
bool has_lanes(int lanes) {
  return lanes == 2 || (lanes == 4 && __builtin_cpu_supports("avx2")) ||
         (lanes == 8 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"));
}
std::atomic<int> g_lanes{has_lanes(8) ? 8 : has_lanes(4) ? 4 : 2};
int lanes() { return g_lanes.load(std::memory_order_relaxed); }

template <typename T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The loops of one core function: the table's types, and the one that takes any value in a Value.
template <auto F>
struct Loops;
template <typename R, typename... A, R (*F)(A...)>
struct Loops<F> {
  static constexpr int nin = sizeof...(A);
  static constexpr char types[] = {npy_type<A>..., npy_type<R>};

  // Contiguous arguments and result: a loop gcc vectorizes where it can, compiled for each of
  // these instruction sets (the widest the CPU has is taken). An argument may be the result's
  // own array (out= one of them), element for element, which vectorizing keeps right.
  template <typename... T>
  [[gnu::always_inline]] static inline void contiguous(const T*... in, R* out, npy_intp n) {
    for (npy_intp i = 0; i < n; ++i) out[i] = F(in[i]...);
  }
  [[gnu::target("avx512f,avx512dq,avx512vl,avx512bw"), gnu::optimize("O3")]] static void contiguous_8(
      const A*... in, R* out, npy_intp n) {
    contiguous<A...>(in..., out, n);
  }
  [[gnu::target("avx2"), gnu::optimize("O3")]] static void contiguous_4(const A*... in, R* out, npy_intp n) {
    contiguous<A...>(in..., out, n);
  }
  [[gnu::optimize("O3")]] static void contiguous_2(const A*... in, R* out, npy_intp n) {
    contiguous<A...>(in..., out, n);
  }
  static auto contiguous_of(int lanes) {
    return lanes == 8 ? &contiguous_8 : lanes == 4 ? &contiguous_4 : &contiguous_2;
  }

  // The arguments' pointers and steps are copied into locals, which the result's stores cannot
  // alias, and each pointer steps on by an add: no reload and no multiply per element.
  static void exact(char** args, const npy_intp* dims, const npy_intp* steps, void*) {
    const npy_intp n = dims[0];
    LoopMxcsr guard;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      const char* in[nin] = {args[I]...};
      const npy_intp step[nin] = {steps[I]...};
      char* out = args[nin];
      const npy_intp out_step = steps[nin];
      if (((step[I] == sizeof(A)) && ...) && out_step == sizeof(R)) {
        contiguous_of(lanes())(reinterpret_cast<const A*>(in[I])..., reinterpret_cast<R*>(out), n);
        return;
      }
      for (npy_intp i = 0; i < n; ++i, out += out_step) {
        const R r = F(load<A>(in[I])...);
        std::memcpy(out, &r, sizeof r);
        ((in[I] += step[I]), ...);
      }
    }(std::index_sequence_for<A...>{});
  }
};

// One (library, name) of the table.
struct Entry {
  const char* library;
  const char* name;
  const char* arguments;  // "double lead, ..., int n"
  const char* doc;
  int nin;
  const char* types;  // nin argument types, then the result's
  PyUFuncGenericFunction exact;
  std::vector<std::string> arg_names;
};

std::vector<Entry>& entries() {
  static std::vector<Entry> table = [] {
    std::vector<Entry> t;
#define KELMORA_FUNCTION(name, result, params, expr)
#define KELMORA_NAME(library, name, serves, arguments, result, doc)                         \
  {                                                                                         \
    using L = Loops<loop_function<&fn::k_##serves::call>>;                                  \
    t.push_back({#library, #name, arguments, doc, L::nin, L::types, &L::exact, {}});             \
  }
#include "bindings.inc"
#undef KELMORA_FUNCTION
#undef KELMORA_NAME
    for (Entry& e : t) {
      const std::string list = e.arguments;
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.find(", ", at), list.size());
        const std::string arg = list.substr(at, end - at);
        e.arg_names.push_back(arg.substr(arg.find(' ') + 1));
        at = end + 2;
      }
    }
    return t;
  }();
  return table;
}

const Entry& entry_of(PyUFuncObject* ufunc) { return *static_cast<const Entry*>(ufunc->data[0]); }

// The loops beside the table's own, for arguments of dtypes some values of which no DLL call
// could take. numpy casts such operands, exactly, to one dtype for all the int arguments and one
// for all the double ones (it only runs loops it was given, one per combination), and the loop
// converts them here a chunk at a time into the table's types, each value checked on the way;
// the table's own loop then runs on the chunk, so a checked call costs the table's loop plus the
// check. The int arguments come as int64 (from integers up to 64 bits but uint64) or as double
// (floats and uint64 among them: an integer that rounds there is beyond 32 bits either way, so
// the check stays exact), and take a whole number within 32 bits. The double arguments come as
// int64 when all of them are integers up to 64 bits but uint64, else as long double where one is
// a 64-bit integer or a long double (that holds them all exactly; it quiets a signalling NaN),
// and take a value that is a double exactly. A Python int for a double argument becomes a float
// before numpy sees it (guarded_call), so `0` for `0.0` keeps the table's loop.
//
// These loops run with the GIL released, as the table's own do (numpy releases it for large
// arrays). A refusal takes the GIL to set its Python error and stops the loop; numpy looks for
// an error after every loop, as it does for its own integer power.
enum class From : char { kAsIs, kInt64ToInt, kDoubleToInt, kInt64ToDouble, kLongDoubleToDouble };
constexpr int kMostArguments = 10;  // the table's widest export has 10 arguments

struct Plan {
  const Entry* entry;
  From from[kMostArguments];
};

// The dtype argument k comes in as, taken `from`.
int dtype_of(const Entry& e, int k, From from) {
  switch (from) {
    case From::kAsIs: return e.types[k];
    case From::kInt64ToInt:
    case From::kInt64ToDouble: return NPY_INT64;
    case From::kDoubleToInt: return NPY_DOUBLE;
    case From::kLongDoubleToDouble: return NPY_LONGDOUBLE;
  }
  return e.types[k];
}

// The plan of these `from`s for e, one per combination, kept for the module's life (numpy holds
// the loop's data pointer). Reached with the GIL held (numpy selects loops with it).
const Plan& plan_of(const Entry& e, const From* from) {
  static std::map<std::pair<const Entry*, std::string>, std::unique_ptr<Plan>> plans;
  const std::string key(reinterpret_cast<const char*>(from), static_cast<std::size_t>(e.nin));
  auto& plan = plans[{&e, key}];
  if (!plan) {
    plan = std::make_unique<Plan>();
    plan->entry = &e;
    std::copy(from, from + e.nin, plan->from);
  }
  return *plan;
}

// A refusal, from a loop that may not hold the GIL.
template <typename... T>
void refuse(PyObject* type, const char* format, T... values) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyErr_Format(type, format, values...);
  PyGILState_Release(gil);
}

void refuse_int(const Entry& e, int k, PyObject* shown) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  if (shown != nullptr) {
    PyErr_Format(PyExc_ValueError, "%s: %R is not a whole number within 32 bits", e.arg_names[k].c_str(), shown);
    Py_DECREF(shown);
  }
  PyGILState_Release(gil);
}

void refuse_double(const Entry& e, int k, const char* shown, const char* what) {
  refuse(PyExc_ValueError, "%s: %s is not a double exactly (%s); give it as a float if rounding is meant",
         e.arg_names[k].c_str(), shown, what);
}

PyObject* shown_int(std::int64_t v) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* o = PyLong_FromLongLong(v);
  PyGILState_Release(gil);
  return o;
}
PyObject* shown_float(double v) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* o = PyFloat_FromDouble(v);
  PyGILState_Release(gil);
  return o;
}

// Converts m values of T, `step` bytes apart from p, into `to` with convert(value) while
// takes(value) holds of each; gives the first value that does not, or null. The first pass has
// no exit and counts refusals as bits, so that it vectorizes like the copy it is.
template <typename T, typename To, typename Takes, typename Convert>
[[gnu::always_inline]] inline const char* converted(const char* p, npy_intp step, npy_intp m, To* __restrict to,
                                                    Takes takes, Convert convert) {
  unsigned refused = 0;
  if (step == static_cast<npy_intp>(sizeof(T))) {
    for (npy_intp i = 0; i < m; ++i) {
      const T x = load<T>(p + i * static_cast<npy_intp>(sizeof(T)));
      refused |= !takes(x);
      to[i] = convert(x);
    }
  } else {
    for (npy_intp i = 0; i < m; ++i) {
      const T x = load<T>(p + i * step);
      refused |= !takes(x);
      to[i] = convert(x);
    }
  }
  if (refused == 0) return nullptr;
  for (npy_intp i = 0;; ++i) {
    if (!takes(load<T>(p + i * step))) return p + i * step;
  }
}

// Converts m values of argument k, `step` bytes apart from p, into `to` (one value, when they
// are one: a step of 0); false after a refusal.
[[gnu::always_inline]] inline bool convert(const Entry& e, int k, From from, const char* p, npy_intp step, npy_intp m,
                                           void* to) {
  if (step == 0) m = 1;
  auto* ints = static_cast<int*>(to);
  auto* doubles = static_cast<double*>(to);
  char shown[64];
  switch (from) {
    case From::kAsIs: break;
    case From::kInt64ToInt:
      if (const char* bad = converted<std::int64_t>(
              p, step, m, ints,
              // within 32 bits: x - INT32_MIN, in unsigned arithmetic, fits 32 bits
              [](std::int64_t x) {
                return static_cast<std::uint64_t>(x) - std::uint64_t{0xFFFF'FFFF'8000'0000} <= 0xFFFF'FFFFu;
              },
              [](std::int64_t x) { return static_cast<int>(x); })) {
        return refuse_int(e, k, shown_int(load<std::int64_t>(bad))), false;
      }
      break;
    case From::kDoubleToInt:
      // Within range (NaN is not), then whole: its truncation is itself (-0.0 gives 0).
      if (const char* bad = converted<double>(
              p, step, m, ints,
              [](double x) { return x >= kIntMin && x <= kIntMax && static_cast<double>(static_cast<int>(x)) == x; },
              [](double x) { return x >= kIntMin && x <= kIntMax ? static_cast<int>(x) : 0; })) {
        return refuse_int(e, k, shown_float(load<double>(bad))), false;
      }
      break;
    case From::kInt64ToDouble:
      if (const char* bad = converted<std::int64_t>(
              p, step, m, doubles,
              [](std::int64_t x) {
                const auto d = static_cast<double>(x);
                return d < 0x1p63 && static_cast<std::int64_t>(d) == x;
              },
              [](std::int64_t x) { return static_cast<double>(x); })) {
        std::snprintf(shown, sizeof shown, "%lld", static_cast<long long>(load<std::int64_t>(bad)));
        return refuse_double(e, k, shown, "an integer beyond 2**53"), false;
      }
      break;
    case From::kLongDoubleToDouble:
      if (const char* bad = converted<long double>(
              p, step, m, doubles,
              [](long double x) { return static_cast<long double>(static_cast<double>(x)) == x || x != x; },
              [](long double x) { return static_cast<double>(x); })) {
        const long double x = load<long double>(bad);
        const bool whole = std::isfinite(x) && std::floor(x) == x;
        std::snprintf(shown, sizeof shown, whole ? "%.0Lf" : "%.21Lg", x);
        return refuse_double(e, k, shown, whole ? "an integer beyond 2**53" : "more precision than a double"), false;
      }
      break;
  }
  return true;
}

// Whether the last checked loop ran holding the GIL (1), without it (0), or none ran yet (-1):
// for the tests.
std::atomic<int> g_checked_held_gil{-1};

[[gnu::always_inline]] inline void checked_body(char** args, const npy_intp* dims, const npy_intp* steps, void* data) {
  const Plan& plan = *static_cast<const Plan*>(data);
  const Entry& e = *plan.entry;
  g_checked_held_gil.store(PyGILState_Check(), std::memory_order_relaxed);
  constexpr npy_intp kChunk = 256;
  alignas(64) double buffers[kMostArguments][kChunk];
  char* chunk_args[kMostArguments + 1];
  npy_intp chunk_steps[kMostArguments + 1];
  LoopMxcsr guard;
  for (npy_intp begin = 0; begin < dims[0]; begin += kChunk) {
    const npy_intp m = std::min(kChunk, dims[0] - begin);
    for (int k = 0; k < e.nin; ++k) {
      char* p = args[k] + begin * steps[k];
      if (plan.from[k] == From::kAsIs) {
        chunk_args[k] = p, chunk_steps[k] = steps[k];
      } else {
        if (!convert(e, k, plan.from[k], p, steps[k], m, buffers[k])) return;
        chunk_args[k] = reinterpret_cast<char*>(buffers[k]);
        chunk_steps[k] = steps[k] == 0 ? 0 : e.types[k] == NPY_INT32 ? npy_intp{sizeof(int)} : npy_intp{sizeof(double)};
      }
    }
    chunk_args[e.nin] = args[e.nin] + begin * steps[e.nin], chunk_steps[e.nin] = steps[e.nin];
    e.exact(chunk_args, &m, chunk_steps, nullptr);
  }
}

// The checked loop compiled for each instruction set, as the table's contiguous loop is, so that
// its conversions vectorize; the widest the CPU has is taken.
[[gnu::target("avx512f,avx512dq,avx512vl,avx512bw"), gnu::optimize("O3")]] void checked_8(
    char** args, const npy_intp* dims, const npy_intp* steps, void* data) {
  checked_body(args, dims, steps, data);
}
[[gnu::target("avx2"), gnu::optimize("O3")]] void checked_4(char** args, const npy_intp* dims, const npy_intp* steps,
                                                           void* data) {
  checked_body(args, dims, steps, data);
}
[[gnu::optimize("O3")]] void checked_2(char** args, const npy_intp* dims, const npy_intp* steps, void* data) {
  checked_body(args, dims, steps, data);
}
void checked(char** args, const npy_intp* dims, const npy_intp* steps, void* data) {
  const int width = lanes();
  (width == 8 ? checked_8 : width == 4 ? checked_4 : checked_2)(args, dims, steps, data);
}

// How argument k of dtype d comes in; false (a TypeError set) for a dtype no value of which is a
// number the export takes.
int refuse_dtype(const Entry& e, int k, PyArray_Descr* d) {
  const bool is_int = e.types[k] == NPY_INT32;
  const char* how = d->kind == 'O'
      ? "; a pandas column with missing values: .to_numpy(dtype=float, na_value=np.nan), or .astype(int) once none "
        "is missing"
      : d->kind == 'b' ? "; give it as 0 and 1 with .astype(np.int32)" : "";
  PyErr_Format(PyExc_TypeError, "%s: expected %s, got dtype %S%s", e.arg_names[k].c_str(),
               is_int ? "whole numbers (an integer or floating dtype)"
                      : "real numbers (an integer or floating dtype of at most 64 bits)",
               reinterpret_cast<PyObject*>(d), how);
  return -1;
}

// How argument k of dtype d would come in alone; false for a dtype no value of which is a number.
bool from_of(const Entry& e, int k, const PyArray_Descr* d, From& from) {
  const char kind = d->kind;
  const auto size = PyDataType_ELSIZE(d);
  const bool integer = kind == 'i' || kind == 'u';
  if (e.types[k] == NPY_DOUBLE && kind == 'f' && size > 8 && d->type_num == NPY_LONGDOUBLE) {
    from = From::kLongDoubleToDouble;  // a long double that is a double exactly
    return true;
  }
  if (!(integer && size <= 8) && !(kind == 'f' && size <= 8)) return false;
  if (e.types[k] == NPY_INT32) {
    from = (kind == 'i' && size <= 4) || (kind == 'u' && size <= 2) ? From::kAsIs
           : (kind == 'i' && size == 8) || (kind == 'u' && size == 4) ? From::kInt64ToInt
                                                                      : From::kDoubleToInt;
  } else {
    from = !(integer && size == 8) ? From::kAsIs : kind == 'i' ? From::kInt64ToDouble : From::kLongDoubleToDouble;
  }
  return true;
}

// The dtypes all int arguments, and all double ones, come in as together: the widest any needs.
// An int64 among the doubles keeps int64 only while every double argument is an integer that
// int64 holds; with a float or a uint64 beside it, long double.
void group(const Entry& e, PyArrayObject** ops, From* from) {
  From ints = From::kAsIs, doubles = From::kAsIs;
  bool all_integers = true;
  for (int k = 0; k < e.nin; ++k) {
    const PyArray_Descr* d = PyArray_DESCR(ops[k]);
    if (e.types[k] == NPY_INT32) {
      ints = std::max(ints, from[k]);
    } else {
      all_integers &= d->kind == 'i' || (d->kind == 'u' && PyDataType_ELSIZE(d) <= 4);  // int64 holds them
      doubles = std::max(doubles, from[k]);
    }
  }
  if (doubles == From::kInt64ToDouble && !all_integers) doubles = From::kLongDoubleToDouble;
  for (int k = 0; k < e.nin; ++k) from[k] = e.types[k] == NPY_INT32 ? ints : doubles;
}

// dtype= or signature=: taken only when it names the table's own types (or leaves them open),
// and then only for operands the table's loop takes as they are: a cast to them would wrap an
// int64 or round a uint64 silently. A result dtype that holds the table's exactly is taken too
// (polars asks for dtype="d" whatever the result).
bool takes_signature(const Entry& e, PyArrayObject** ops, PyObject* type_tup) {
  if (!PyTuple_Check(type_tup) || PyTuple_GET_SIZE(type_tup) != e.nin + 1) return false;
  for (int k = 0; k <= e.nin; ++k) {
    PyObject* t = PyTuple_GET_ITEM(type_tup, k);
    if (t == Py_None) continue;
    if (!PyArray_DescrCheck(t)) return false;
    auto* fixed = reinterpret_cast<PyArray_Descr*>(t);
    if (!PyArray_EquivTypenums(fixed->type_num, e.types[k])) {
      if (k != e.nin) return false;
      PyArray_Descr* own = PyArray_DescrFromType(e.types[k]);
      const bool holds = own != nullptr && PyArray_CanCastTypeTo(own, fixed, NPY_SAFE_CASTING);
      Py_XDECREF(own);
      if (!holds) return false;
    }
    From from;
    if (k < e.nin && (!from_of(e, k, PyArray_DESCR(ops[k]), from) || from != From::kAsIs)) return false;
  }
  return true;
}

std::string own_signature(const Entry& e) {
  std::string s;
  for (int k = 0; k <= e.nin; ++k) {
    if (k == e.nin) s += "->";
    s += e.types[k] == NPY_INT32 ? 'i' : 'd';
  }
  return s;
}

// The loop for the operands' dtypes, decided by dtype alone (numpy remembers the choice per
// combination of dtypes): the table's own where every value is exactly of its type, a checked
// one where a value may not be, and a refusal where no value of the dtype is a number.
int resolve_types(PyUFuncObject* ufunc, NPY_CASTING, PyArrayObject** ops, PyObject* type_tup,
                  PyArray_Descr** out) {
  const Entry& e = entry_of(ufunc);
  From from[kMostArguments];
  for (int k = 0; k < e.nin; ++k) {
    if (!from_of(e, k, PyArray_DESCR(ops[k]), from[k])) return refuse_dtype(e, k, PyArray_DESCR(ops[k]));
  }
  group(e, ops, from);
  if (type_tup != nullptr && !takes_signature(e, ops, type_tup)) {
    PyErr_Format(PyExc_TypeError, "%s takes no dtype= or signature= but its own, '%s', for arguments (%s) of those "
                 "dtypes; leave it out and every integer and floating dtype is taken, each value checked",
                 e.name, own_signature(e).c_str(), e.arguments);
    return -1;
  }
  for (int k = 0; k <= e.nin; ++k) {
    out[k] = PyArray_DescrFromType(k == e.nin ? e.types[k] : dtype_of(e, k, from[k]));
    if (out[k] == nullptr) {
      for (int j = 0; j < k; ++j) Py_CLEAR(out[j]);
      return -1;
    }
  }
  return 0;
}

// The table's loop for its own dtypes, else the checked loop of the plan these dtypes make. Every
// loop runs without the Python API (needs_api stays 0): numpy may release the GIL around any.
int select_loop(PyUFuncObject* ufunc, PyArray_Descr** dtypes, PyUFuncGenericFunction* loop, void** data,
                int* needs_api) {
  const Entry& e = entry_of(ufunc);
  From from[kMostArguments];
  bool exact = PyArray_EquivTypenums(dtypes[e.nin]->type_num, e.types[e.nin]);
  for (int k = 0; k < e.nin && exact; ++k) {
    const int t = dtypes[k]->type_num;
    const bool is_int = e.types[k] == NPY_INT32;
    if (PyArray_EquivTypenums(t, e.types[k])) from[k] = From::kAsIs;
    else if (PyArray_EquivTypenums(t, NPY_INT64)) from[k] = is_int ? From::kInt64ToInt : From::kInt64ToDouble;
    else if (is_int && PyArray_EquivTypenums(t, NPY_DOUBLE)) from[k] = From::kDoubleToInt;
    else if (!is_int && PyArray_EquivTypenums(t, NPY_LONGDOUBLE)) from[k] = From::kLongDoubleToDouble;
    else exact = false;
  }
  if (!exact) {
    PyErr_Format(PyExc_TypeError, "%s: no loop takes these dtypes", ufunc->name);
    return -1;
  }
  *needs_api = 0;
  if (std::all_of(from, from + e.nin, [](From f) { return f == From::kAsIs; })) {
    *loop = e.exact, *data = const_cast<Entry*>(&e);
  } else {
    *loop = &checked, *data = const_cast<Plan*>(&plan_of(e, from));
  }
  return 0;
}

vectorcallfunc numpy_call = nullptr;

// With signature= or dtype=, numpy casts the operands to the types named, by its rules (an int64
// into an int32 wraps), and may not ask resolve_types at all when the table's own loop matches.
// So the operands must be of dtypes the table's loop takes exactly; -1 with a TypeError if not.
int fixes_types(const Entry& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool fixes = false;
  for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames) && !fixes; ++j) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, j);
    // dtype= fixes the result alone: the operands still reach the loop of their own dtypes.
    fixes = PyUnicode_CompareWithASCIIString(name, "signature") == 0 ||
            PyUnicode_CompareWithASCIIString(name, "sig") == 0;
  }
  for (Py_ssize_t k = 0; fixes && k < std::min<Py_ssize_t>(nargs, e.nin); ++k) {
    PyArray_Descr* d = PyArray_DescrFromObject(args[k], nullptr);
    if (d == nullptr) return -1;
    From from = From::kAsIs;
    const bool number = from_of(e, static_cast<int>(k), d, from);
    if (!number || from != From::kAsIs) {
      PyErr_Format(PyExc_TypeError, "%s takes no dtype= or signature= but its own, '%s', and then only arguments "
                   "its loop takes as they are: %s is of dtype %S; leave them out and every integer and floating "
                   "dtype is taken, each value checked", e.name, own_signature(e).c_str(), e.arg_names[k].c_str(),
                   reinterpret_cast<PyObject*>(d));
      Py_DECREF(d);
      return -1;
    }
    Py_DECREF(d);
  }
  return 0;
}

// kelmora._masked.call(ufunc, args, kwargs) and the type of the where= it gives, set when the
// package is imported: the call for arguments that may mark values missing (a masked array, a
// nullable pandas column, a polars Series) and for the call pandas makes on its columns' data
// with that where=. It gives the result, or NotImplemented where it has nothing to do.
PyObject* g_masked_call = nullptr;
PyObject* g_unmarked_type = nullptr;

// Whether no value of o can be marked missing: an exact ndarray, a Python or numpy scalar.
bool unmarked(PyObject* o) {
  return PyArray_CheckExact(o) || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyArray_IsScalar(o, Generic);
}

// The call through g_masked_call where it may have something to do, else NotImplemented (a new
// reference either way; null with a Python error).
PyObject* masked_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (g_masked_call == nullptr) return Py_NewRef(Py_NotImplemented);
  const Entry& e = entry_of(reinterpret_cast<PyUFuncObject*>(self));
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  bool may_mark = std::any_of(args, args + std::min<Py_ssize_t>(nargs, e.nin), [](PyObject* a) { return !unmarked(a); });
  for (Py_ssize_t j = 0; j < nkw && !may_mark; ++j) {
    may_mark = PyObject_TypeCheck(args[nargs + j], reinterpret_cast<PyTypeObject*>(g_unmarked_type)) &&
               PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, j), "where") == 0;
  }
  if (!may_mark) return Py_NewRef(Py_NotImplemented);
  PyObject* positional = PyTuple_New(nargs);
  PyObject* keywords = positional ? PyDict_New() : nullptr;
  PyObject* result = nullptr;
  if (keywords != nullptr) {
    for (Py_ssize_t k = 0; k < nargs; ++k) PyTuple_SET_ITEM(positional, k, Py_NewRef(args[k]));
    bool ok = true;
    for (Py_ssize_t j = 0; ok && j < nkw; ++j) {
      ok = PyDict_SetItem(keywords, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) == 0;
    }
    if (ok) {
      DefaultMxcsr guard;  // as numpy's conversions run: the masks are taken under 0x1F80 too
      result = PyObject_CallFunctionObjArgs(g_masked_call, self, positional, keywords, nullptr);
    }
  }
  Py_XDECREF(positional);
  Py_XDECREF(keywords);
  return result;
}

// A Python int given for a double argument, as a float when it is one exactly (numpy would make it
// an int64, whose loop goes through long double beside the float arguments); others as they are.
PyObject* guarded_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Entry& e = entry_of(reinterpret_cast<PyUFuncObject*>(self));
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (PyObject* masked = masked_call(self, args, nargs, kwnames); masked != Py_NotImplemented) return masked;
  Py_DECREF(Py_NotImplemented);
  const Py_ssize_t all = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  PyObject* floats[kMostArguments] = {};
  PyObject* given[kMostArguments + 16];
  PyObject* const* call_args = args;
  if (all <= kMostArguments + 16) {
    for (Py_ssize_t k = 0; k < std::min<Py_ssize_t>(nargs, e.nin); ++k) {
      if (e.types[k] != NPY_DOUBLE || !PyLong_CheckExact(args[k])) continue;
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(args[k], &overflow);
      if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        continue;
      }
      if (v < -(1LL << 53) || v > (1LL << 53)) continue;  // checked in the loop, exactly
      floats[k] = PyFloat_FromDouble(static_cast<double>(v));
      if (floats[k] == nullptr) {
        for (PyObject* f : floats) Py_XDECREF(f);
        return nullptr;
      }
    }
    if (std::any_of(floats, floats + kMostArguments, [](PyObject* f) { return f != nullptr; })) {
      for (Py_ssize_t k = 0; k < all; ++k) given[k] = k < kMostArguments && floats[k] ? floats[k] : args[k];
      call_args = given;
    }
  }
  if (kwnames != nullptr && fixes_types(e, args, nargs, kwnames) < 0) {
    for (PyObject* f : floats) Py_XDECREF(f);
    return nullptr;
  }
  const unsigned caller = enter();
  // Our own array has no slot before it for numpy to borrow.
  const std::size_t flags = call_args == args ? nargsf : nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET;
  PyObject* result = numpy_call(self, call_args, flags, kwnames);
  leave(caller);
  for (PyObject* f : floats) Py_XDECREF(f);
  // numpy 2 does not look for a Python error after a loop that runs without the GIL: a checked
  // loop's refusal is the call's error, not numpy's result.
  if (result != nullptr && PyErr_Occurred()) Py_CLEAR(result);
  return result;
}

PyObject* make_ufunc(Entry& e) {
  static_assert(sizeof(int) == 4 && NPY_INT32 == NPY_INT, "an int argument is 32 bits, as the DLLs take it");
  // The loops numpy lists (.types): the table's own, and a checked one for each pair of ways the
  // int arguments and the double ones may come in.
  std::vector<std::vector<From>> plans{std::vector<From>(static_cast<std::size_t>(e.nin), From::kAsIs)};
  const bool has_ints = std::memchr(e.types, NPY_INT32, static_cast<std::size_t>(e.nin)) != nullptr;
  for (From ints : {From::kAsIs, From::kInt64ToInt, From::kDoubleToInt}) {
    for (From doubles : {From::kAsIs, From::kInt64ToDouble, From::kLongDoubleToDouble}) {
      if ((ints == From::kAsIs && doubles == From::kAsIs) || (!has_ints && ints != From::kAsIs)) continue;
      plans.emplace_back(static_cast<std::size_t>(e.nin), doubles);
      for (int k = 0; k < e.nin; ++k) if (e.types[k] == NPY_INT32) plans.back()[k] = ints;
    }
  }
  // numpy keeps these arrays: the loops, their data and their types, nin + 1 each.
  const int ntypes = static_cast<int>(plans.size());
  auto* functions = new PyUFuncGenericFunction[ntypes];
  auto* data = new void*[ntypes];
  auto* types = new char[ntypes * (e.nin + 1)];
  for (int j = 0; j < ntypes; ++j) {
    functions[j] = j == 0 ? e.exact : &checked;
    data[j] = j == 0 ? static_cast<void*>(&e) : const_cast<Plan*>(&plan_of(e, plans[j].data()));
    for (int k = 0; k < e.nin; ++k) types[j * (e.nin + 1) + k] = static_cast<char>(dtype_of(e, k, plans[j][k]));
    types[j * (e.nin + 1) + e.nin] = e.types[e.nin];
  }
  auto* ufunc = reinterpret_cast<PyUFuncObject*>(PyUFunc_FromFuncAndData(
      functions, data, types, ntypes, e.nin, 1, PyUFunc_None, e.name, e.doc, 0));
  if (ufunc == nullptr) return nullptr;
  ufunc->type_resolver = &resolve_types;
  // numpy 1 asks this selector for the loop (its field sits where numpy 2's headers have dict);
  // numpy 2 never calls one: it takes the listed loop whose dtypes resolve_types gave, and every
  // plan's dtypes differ.
  if (PyArray_RUNTIME_VERSION < NPY_2_0_API_VERSION) {
    using Selector = int (*)(PyUFuncObject*, PyArray_Descr**, PyUFuncGenericFunction*, void**, int*);
    static_assert(offsetof(PyUFuncObject, dict) + sizeof(void*) == offsetof(PyUFuncObject, vectorcall));
    Selector selector = &select_loop;
    std::memcpy(&ufunc->dict, &selector, sizeof selector);
  }
  if (numpy_call == nullptr) numpy_call = ufunc->vectorcall;
  ufunc->vectorcall = &guarded_call;
  return reinterpret_cast<PyObject*>(ufunc);
}

}  // namespace

int kelmora::python::checked_loop_held_gil() { return g_checked_held_gil.load(); }

void kelmora::python::set_masked_call(PyObject* call, PyObject* unmarked_type) {
  Py_XINCREF(call);
  Py_XINCREF(unmarked_type);
  Py_XSETREF(g_masked_call, call);
  Py_XSETREF(g_unmarked_type, unmarked_type);
}

bool kelmora::python::set_ufunc_lanes(int lanes) {
  if (lanes == 0) lanes = has_lanes(8) ? 8 : has_lanes(4) ? 4 : 2;
  if (!has_lanes(lanes)) return false;
  g_lanes.store(lanes);
  return true;
}

PyObject* kelmora::python::make_ufuncs() {
  import_array1(nullptr);
  import_umath1(nullptr);
  PyObject* out = PyDict_New();
  if (out == nullptr) return nullptr;
  for (Entry& e : entries()) {
    PyObject* ufunc = make_ufunc(e);
    PyObject* key = ufunc ? Py_BuildValue("(ss)", e.library, e.name) : nullptr;
    if (key == nullptr || PyDict_SetItem(out, key, ufunc) < 0) {
      Py_XDECREF(key);
      Py_XDECREF(ufunc);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(key);
    Py_DECREF(ufunc);
  }
  return out;
}
