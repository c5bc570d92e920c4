// Each export as a numpy ufunc, from the export table (bindings.inc): its name, its docstring and
// one loop of the table's types (double as float64, int as int32, the result likewise), so that
// broadcasting, out=, where=, pandas, masked and dask arrays come through numpy's own protocol.
//
// Arguments of other dtypes are resolved here, not cast by numpy's rules, which would wrap an
// int64 into an int32 or round a uint64 into a double without a word:
// - a dtype every value of which is exactly the table's type (int8 to int32 and uint8/16 for an
//   int; floats of at most 64 bits and integers of at most 32 bits for a double) is widened;
// - int64, uint32, uint64 and, for an int, floats reach a checked loop that takes each value
//   as it is, refuses one the DLL could not take (an int not whole or beyond 32 bits, a double
//   argument's integer beyond 2**53) with an error naming the argument, and only then calls;
// - anything else (bool, complex, long double, object, strings) is refused by its dtype.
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

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelmora/arithmetic.hpp"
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
}  // namespace fn

constexpr double kIntMin = -2147483648.0, kIntMax = 2147483647.0;

union Value {
  double d;
  int i;
};

template <typename T>
constexpr char npy_type = sizeof(T) == 4 ? NPY_INT32 : NPY_DOUBLE;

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

  static void exact(char** args, const npy_intp* dims, const npy_intp* steps, void*) {
    const npy_intp n = dims[0];
    LoopMxcsr guard;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      char* out = args[nin];
      for (npy_intp i = 0; i < n; ++i) {
        const R r = F(load<A>(args[I] + i * steps[I])...);
        std::memcpy(out + i * steps[nin], &r, sizeof r);
      }
    }(std::index_sequence_for<A...>{});
  }

  static void boxed(const Value* v, char* out) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      const R r = F(pick<A>(v[I])...);
      std::memcpy(out, &r, sizeof r);
    }(std::index_sequence_for<A...>{});
  }

  template <typename T>
  static T pick(const Value& v) {
    if constexpr (sizeof(T) == 4) {
      return v.i;
    } else {
      return v.d;
    }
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
  void (*boxed)(const Value*, char*);
  std::vector<std::string> arg_names;
};

std::vector<Entry>& entries() {
  static std::vector<Entry> table = [] {
    std::vector<Entry> t;
#define KELMORA_FUNCTION(name, result, params, expr)
#define KELMORA_NAME(library, name, serves, arguments, result, doc)                            \
  t.push_back({#library, #name, arguments, doc, Loops<&fn::k_##serves::call>::nin,             \
               Loops<&fn::k_##serves::call>::types, &Loops<&fn::k_##serves::call>::exact, \
               &Loops<&fn::k_##serves::call>::boxed, {}});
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

// The loops beside the table's own, for arguments of other dtypes: their values arrive widened
// exactly and are checked before anything is computed from them. An int argument arrives as an
// int64 (from integers of up to 64 bits but uint64, with no cast), or as a double (from floats
// and uint64: an integer that rounds there is beyond 32 bits either way, so the check stays
// exact). A double argument arrives as a double, or as a long double where some double
// argument is a 64-bit integer (kept exactly, then taken only if it is a double exactly; the
// other double arguments of such a call pass through the long double, which quiets a signalling
// NaN). A refusal is a Python error: numpy holds the GIL for these loops (select_loop).
// numpy 2 runs these loops without the GIL (numpy 1 holds it: select_loop), so a refusal takes
// it; guarded_call then gives the error instead of numpy's result, which numpy 2 returns as if
// the loop had succeeded.
struct Gil {
  PyGILState_STATE state = PyGILState_Ensure();
  Gil() = default;
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  ~Gil() { PyGILState_Release(state); }
};
constexpr int kMaxArgs = 32;  // numpy 1's NPY_MAXARGS: no ufunc has more operands

enum Loop { kExactLoop, kInt64sChecked, kIntsChecked, kDoublesChecked };

template <typename D>
bool double_of(const Entry& e, int k, const char* p, Value& v) {
  if constexpr (sizeof(D) == sizeof(double)) {
    v.d = load<double>(p);
    return true;
  } else {
    const D x = load<D>(p);
    v.d = static_cast<double>(x);
    if (static_cast<D>(v.d) == x || x != x) return true;
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.0Lf", static_cast<long double>(x));
    const Gil gil;
    PyErr_Format(PyExc_ValueError, "%s: %s is not a double exactly (an integer beyond 2**53); give it as a float "
                 "if rounding is meant", e.arg_names[k].c_str(), shown);
    return false;
  }
}

template <typename I>
bool int_of(const Entry& e, int k, const char* p, Value& v) {
  const I x = load<I>(p);
  if constexpr (std::is_floating_point_v<I>) {
    if (x >= kIntMin && x <= kIntMax && std::floor(x) == x) return v.i = static_cast<int>(x), true;
  } else {
    if (x >= INT32_MIN && x <= INT32_MAX) return v.i = static_cast<int>(x), true;
  }
  const Gil gil;
  PyObject* shown;
  if constexpr (std::is_floating_point_v<I>) {
    shown = PyFloat_FromDouble(x);
  } else {
    shown = PyLong_FromLongLong(x);
  }
  if (shown != nullptr) {
    PyErr_Format(PyExc_ValueError, "%s: %R is not a whole number within 32 bits", e.arg_names[k].c_str(), shown);
    Py_DECREF(shown);
  }
  return false;
}

template <typename I, typename D>
void checked(char** args, const npy_intp* dims, const npy_intp* steps, void* data) {
  const Entry& e = *static_cast<const Entry*>(data);
  Value v[kMaxArgs];
  LoopMxcsr guard;
  for (npy_intp i = 0; i < dims[0]; ++i) {
    for (int k = 0; k < e.nin; ++k) {
      const char* p = args[k] + i * steps[k];
      if (!(e.types[k] == NPY_INT32 ? int_of<I>(e, k, p, v[k]) : double_of<D>(e, k, p, v[k]))) return;
    }
    e.boxed(v, args[e.nin] + i * steps[e.nin]);
  }
}

// The dtype loop `loop` takes for argument k (or the result, k = nin).
int type_in(const Entry& e, Loop loop, int k) {
  if (k == e.nin || loop == kExactLoop) return e.types[k];
  if (e.types[k] == NPY_INT32) return loop == kInt64sChecked ? NPY_INT64 : NPY_DOUBLE;
  return loop == kDoublesChecked ? NPY_LONGDOUBLE : NPY_DOUBLE;
}

bool has_int_argument(const Entry& e) { return std::memchr(e.types, NPY_INT32, e.nin) != nullptr; }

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

// The loop for the operands' dtypes, decided by dtype alone (numpy remembers the choice per
// combination of dtypes): the table's own where every value is exactly of its type, a checked
// one where a value may not be, and a refusal where no value of the dtype is a number.
int resolve_types(PyUFuncObject* ufunc, NPY_CASTING, PyArrayObject** ops, PyObject* type_tup,
                  PyArray_Descr** out) {
  const Entry& e = entry_of(ufunc);
  Loop loop = kExactLoop;
  for (int k = 0; k < e.nin; ++k) {
    const PyArray_Descr* d = PyArray_DESCR(ops[k]);
    const char kind = d->kind;
    const auto size = PyDataType_ELSIZE(d);
    const bool integer = kind == 'i' || kind == 'u';
    if (!(integer && size <= 8) && !(kind == 'f' && size <= 8)) return refuse_dtype(e, k, PyArray_DESCR(ops[k]));
    if (e.types[k] == NPY_INT32) {
      if ((kind == 'i' && size <= 4) || (kind == 'u' && size <= 2)) continue;
      const Loop needs = (kind == 'i' && size == 8) || (kind == 'u' && size == 4) ? kInt64sChecked : kIntsChecked;
      if (loop < needs) loop = needs;
    } else if (integer && size == 8) {
      loop = kDoublesChecked;
    }
  }
  for (int k = 0; k <= e.nin; ++k) {
    out[k] = PyArray_DescrFromType(type_in(e, loop, k));
    // dtype= or signature= (numpy gives both as one entry per operand, None where not fixed):
    // taken only where it names the dtype chosen here (polars passes dtype="d").
    PyObject* fixed = type_tup == nullptr ? nullptr
                      : PyTuple_Check(type_tup) && PyTuple_GET_SIZE(type_tup) == e.nin + 1 ? PyTuple_GET_ITEM(type_tup, k)
                                                                                              : type_tup;
    const bool refused = fixed != nullptr && fixed != Py_None &&
                         (out[k] == nullptr || !PyArray_DescrCheck(fixed) ||
                          (!PyArray_EquivTypes(reinterpret_cast<PyArray_Descr*>(fixed), out[k]) &&
                           !(k == e.nin && PyArray_CanCastTypeTo(out[k], reinterpret_cast<PyArray_Descr*>(fixed),
                                                                 NPY_SAFE_CASTING))));
    if (out[k] == nullptr || refused) {
      if (refused) {
        PyErr_Format(PyExc_TypeError, "%s takes no dtype= or signature= but its own dtypes: its arguments are (%s)",
                     e.name, e.arguments);
      }
      for (int j = 0; j <= k; ++j) Py_CLEAR(out[j]);
      return -1;
    }
  }
  return 0;
}

// The loop of these dtypes among the ufunc's; the checked ones run with the GIL held, to refuse.
int select_loop(PyUFuncObject* ufunc, PyArray_Descr** dtypes, PyUFuncGenericFunction* loop, void** data,
                int* needs_api) {
  for (int j = 0; j < ufunc->ntypes; ++j) {
    bool same = true;
    for (int k = 0; k < ufunc->nargs && same; ++k) {
      same = PyArray_EquivTypenums(dtypes[k]->type_num, ufunc->types[j * ufunc->nargs + k]);
    }
    if (same) {
      *loop = ufunc->functions[j];
      *data = ufunc->data[j];
      if (*loop != entry_of(ufunc).exact) *needs_api = 1;
      return 0;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s: no loop takes these dtypes", ufunc->name);
  return -1;
}

vectorcallfunc numpy_call = nullptr;

PyObject* guarded_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const unsigned caller = enter();
  PyObject* result = numpy_call(self, args, nargsf, kwnames);
  leave(caller);
  if (result != nullptr && PyErr_Occurred()) Py_CLEAR(result);  // a checked loop's refusal (Gil)
  return result;
}

PyObject* make_ufunc(Entry& e) {
  static_assert(sizeof(int) == 4 && NPY_INT32 == NPY_INT, "an int argument is 32 bits, as the DLLs take it");
  if (e.nin >= kMaxArgs) return PyErr_Format(PyExc_SystemError, "%s: too many arguments for a ufunc", e.name);
  // numpy keeps these arrays: the loops, their data (the entry) and their types, nin + 1 each.
  std::vector<Loop> loops{kExactLoop};
  if (has_int_argument(e)) loops.insert(loops.end(), {kInt64sChecked, kIntsChecked});
  loops.push_back(kDoublesChecked);
  const int ntypes = static_cast<int>(loops.size());
  auto* functions = new PyUFuncGenericFunction[ntypes];
  auto* data = new void*[ntypes];
  auto* types = new char[ntypes * (e.nin + 1)];
  for (int j = 0; j < ntypes; ++j) {
    functions[j] = loops[j] == kExactLoop       ? e.exact
                   : loops[j] == kInt64sChecked ? &checked<npy_int64, double>
                   : loops[j] == kIntsChecked   ? &checked<double, double>
                                                : &checked<double, long double>;
    data[j] = &e;
    for (int k = 0; k <= e.nin; ++k) types[j * (e.nin + 1) + k] = static_cast<char>(type_in(e, loops[j], k));
  }
  auto* ufunc = reinterpret_cast<PyUFuncObject*>(PyUFunc_FromFuncAndData(
      functions, data, types, ntypes, e.nin, 1, PyUFunc_None, e.name, e.doc, 0));
  if (ufunc == nullptr) return nullptr;
  ufunc->type_resolver = &resolve_types;
  // numpy 1 asks this selector for the loop (its field sits where numpy 2's headers have dict);
  // numpy 2 never calls one.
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
