// Calls to NumPy's own functions and arithmetic on small float64 arrays,
// carried out through NumPy's lower entry points (a ufunc's float64 loop,
// its reduce method, the C API's matrix product) where a guard proves the
// result is what the general path gives: the very objects NumPy defines,
// exact float64 arrays that nothing can override, no floating-point error.
// Each returns a new reference; or nullptr, with no exception set where the
// general path must answer, or with one that must be raised at once (an
// error the general path would not repeat, such as KeyboardInterrupt).
#pragma once

#include "velmora.hpp"

namespace velmora {

// What a fast path answered: its result, or nothing for the general path to
// answer; an error it could not leave to the general path is raised here.
inline Ref fast_result(PyObject* result) {
  if (result == nullptr && PyErr_Occurred()) [[unlikely]]
    raise_pending();
  return Ref::steal(result);
}

}  // namespace velmora

namespace velmora::numpy_calls {

// At module execution, once NumPy is imported: the objects the guards
// compare with. Without them every call takes the general path.
void capture();
bool ready();  // captured, and fast paths chosen

// The names of the entry points in use (a new tuple), for tests and bug
// reports: loops that passed their self-test, wrappers proven NumPy's own.
PyObject* entry_points();

// callable(self, *args) when `callable` is one of NumPy's functions covered.
PyObject* call(PyObject* callable, PyObject* self, Args args, PyObject* kwnames);

enum class Operator { add, subtract, multiply, divide };
PyObject* binary(Operator op, PyObject* left, PyObject* right);
PyObject* negative(PyObject* operand);
PyObject* in_place(Operator op, PyObject* target, PyObject* other);  // target op= other
PyObject* squared(PyObject* base, PyObject* exponent);
PyObject* matmul(PyObject* left,
                 PyObject* right);  // left @ right               // base ** exponent
// temporary <op> other written into the temporary, a small float64 array
// that only the caller holds: the values a new array would get, no new array.
PyObject* into_temporary(Operator op, PyObject* temporary, PyObject* other);

// numpy.negative(temporary, out=temporary), with NumPy's own ufunc; only
// when ready(). A new reference, or nullptr with an exception set.
PyObject* negate_into(PyObject* temporary);

}  // namespace velmora::numpy_calls
