// What passes from the capture of NumPy (numpy_capture.cpp), which proves
// which of NumPy's objects and loops are its own and behave as NumPy runs
// them, to the fast calls (numpy_calls.cpp), which use nothing else: the
// captured objects, their float64 loops where each passed its self-test,
// and the Python wrappers with the bindings that must still hold when one
// is called. Everything here is read-only once capture has run.
#pragma once

#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <vector>

#include "numpy_api.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace velmora::numpy_calls {

// The flags NumPy checks after a loop to warn or raise per np.errstate.
inline constexpr int float_errors = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// A ufunc's float64 loop; empty when it failed its self-test.
struct Loop {
  PyUFuncGenericFunction function = nullptr;
  void* data = nullptr;
  explicit operator bool() const { return function != nullptr; }
};

// Counts changes to the dicts that hold bindings: a dict watcher bumps it
// before any such dict changes, so bindings are looked up again only then.
extern std::uint64_t dict_changes;

// dict[key] is value (value null: key absent): one name a NumPy function
// reads when it runs.
struct Binding {
  PyObject* dict;
  PyObject* key;
  PyObject* value;
  bool holds() const {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr)
      PyErr_Clear();
    return found == value;
  }
};

// A NumPy function written in Python, as captured: its code, defaults and
// the globals it reads unchanged.
struct PythonFunction {
  PyObject* function = nullptr;
  PyObject* code = nullptr;
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;
  bool unchanged() const {
    return PyFunction_GET_CODE(function) == code && PyFunction_GET_DEFAULTS(function) == defaults &&
           PyFunction_GET_KW_DEFAULTS(function) == kwdefaults;
  }
};

// np.max, np.sum, np.outer or ndarray.sum: the object called and the Python
// functions and bindings NumPy runs through before its ufunc.
struct Wrapper {
  PyObject* callable = nullptr;
  std::vector<PythonFunction> functions;
  std::vector<Binding> bindings;
  mutable std::uint64_t bindings_checked = 0;  // dict_changes when last found to hold
  explicit operator bool() const { return callable != nullptr; }
  bool intact() const {
    for (const PythonFunction& each : functions)
      if (!each.unchanged())
        return false;
    if (bindings_checked == dict_changes)
      return true;
    for (const Binding& each : bindings)
      if (!each.holds())
        return false;
    bindings_checked = dict_changes;
    return true;
  }
};

enum class Ufunc : std::size_t {
  add,
  subtract,
  multiply,
  divide,
  negative,
  square,
  exp,
  log,
  tanh,
  maximum,
  copysign,
  heaviside
};
inline constexpr const char* ufunc_names[] = {"add",      "subtract", "multiply", "divide",
                                              "negative", "square",   "exp",      "log",
                                              "tanh",     "maximum",  "copysign", "heaviside"};

// Operands that raise exactly one flag through an arithmetic loop. NumPy
// reports the flags its loop raised whatever values raised them, so running
// its ufunc on these makes the report that flags from other values get.
struct FlagRaiser {
  int flag;
  double left, right;
};

// The flags the loop of `+`, `-`, `*` or `/` can raise, each with its
// operands: a sum's or a difference's tiny result is exact and raises no
// underflow, and only a quotient divides by zero.
inline std::span<const FlagRaiser> flag_raisers(Ufunc arithmetic) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  static constexpr FlagRaiser add[] = {{FE_OVERFLOW, 1.5e308, 1.5e308}, {FE_INVALID, inf, -inf}};
  static constexpr FlagRaiser subtract[] = {{FE_OVERFLOW, 1.5e308, -1.5e308},
                                            {FE_INVALID, inf, inf}};
  static constexpr FlagRaiser multiply[] = {
      {FE_OVERFLOW, 1e200, 1e200}, {FE_UNDERFLOW, 1e-200, 1e-200}, {FE_INVALID, 0.0, inf}};
  static constexpr FlagRaiser divide[] = {{FE_DIVBYZERO, 1.0, 0.0},
                                          {FE_OVERFLOW, 1e200, 1e-200},
                                          {FE_UNDERFLOW, 1e-200, 1e200},
                                          {FE_INVALID, 0.0, 0.0}};
  static constexpr std::span<const FlagRaiser> by_ufunc[] = {add, subtract, multiply, divide};
  return by_ufunc[std::size_t(arithmetic)];
}

// NumPy's own objects, taken from its modules when its C API is imported.
// A path whose objects could not be proven NumPy's own stays empty, and off.
struct Genuine {
  bool captured = false;
  PyArray_Descr* float64 = nullptr;
  // The ufuncs, indexed by Ufunc, and their float64 loops: the operators'
  // (+ - * /, unary -, ** 2), and those a call like np.exp(x) reaches.
  struct Captured {
    PyObject* object = nullptr;
    Loop loop;
    bool reduces = false;  // its reduce is its loop called as below (add, maximum)
  } ufuncs[std::size(ufunc_names)];
  bool reduces(Ufunc index) const { return ufuncs[std::size_t(index)].reduces; }
  Loop matmul_loop;           // a @ b, proven at capture
  bool dots_by_loop = false;  // np.dot(matrix, vector) by matmul_loop, proven too
  // Each of flag_raisers' operands raises its flag alone through its loop.
  bool raises_flags_as_listed = false;
  // The loops raise SSE's flags and leave x87's alone (x86-64 only).
  bool loops_keep_to_sse = false;
  PyObject* operator[](Ufunc index) const { return ufuncs[std::size_t(index)].object; }
  const Loop& loop(Ufunc index) const { return ufuncs[std::size_t(index)].loop; }
  PyObject* reduce = nullptr;  // ufunc.reduce
  PyObject* dot = nullptr;     // np.dot: PyArray_MatrixProduct2
  Wrapper max, sum, outer, ndarray_sum;
};
extern Genuine genuine;

// The flags NumPy checks that are set now. NumPy reads x87's and SSE's
// (fetestexcept), both slow to read; where capture proved that the loops
// keep to SSE, as x86-64's float64 code does, x87's stay as they were, and
// NumPy clears both before its own loop, so SSE's alone tell what NumPy
// would see.
inline int float_errors_set() {
#if defined(__x86_64__)
  if (genuine.loops_keep_to_sse)
    return static_cast<int>(_mm_getcsr()) & float_errors;
#endif
  return std::fetestexcept(float_errors);
}

// Clears those flags, as feclearexcept does, only when one is set: glibc's
// rewrites the whole x87 environment, which takes longer than a small loop.
inline void clear_float_errors() {
  if (float_errors_set())
    std::feclearexcept(float_errors);
}

// Arrays of one shape.
inline bool same_shape(PyArrayObject* a, PyArrayObject* b) {
  return PyArray_NDIM(a) == PyArray_NDIM(b) &&
         same_dims(PyArray_DIMS(a), PyArray_DIMS(b), PyArray_NDIM(a));
}

// An error raised by a fast call or a capture that NumPy's general path
// would meet again: cleared, and true. Anything else stays set.
bool clear_ordinary_error();

// The calls that capture proves against NumPy before they are trusted.
PyObject* reduced_by_loop(const Loop& loop, bool from_identity, PyArrayObject* array, int axis,
                          bool keepdims);
PyObject* matmul_by_loop(const Loop& loop, PyArrayObject* a, PyArrayObject* b);

}  // namespace velmora::numpy_calls
