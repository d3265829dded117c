// Arithmetic on a temporary array. Called from the interpreter, NumPy writes
// the result of `a @ b / n` into the array of the temporary `a @ b` instead
// of a new one; it recognises the interpreter on the C stack, so compiled
// code must ask for the in-place operation itself. The conditions are NumPy's
// (restricted to float64), under which the in-place operation gives the same
// values: the temporary is referenced by nothing else, owns writable data of
// at least NumPy's threshold, and the other operand cannot change the result's
// type or shape.
#define VELMORA_NUMPY_API_USER
#include "numpy_api.hpp"
#include "numpy_calls.hpp"

namespace velmora {

namespace {

// NumPy's threshold: below it a new array is cheaper than the check.
constexpr npy_intp min_elided_bytes = 256 * 1024;

bool is_reusable_array(PyObject* temporary) {
  if (Py_REFCNT(temporary) != 1 || !numpy_calls::ready())
    return false;
  if (!PyArray_CheckExact(temporary))
    return false;
  auto* array = reinterpret_cast<PyArrayObject*>(temporary);
  return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_CHKFLAGS(array, NPY_ARRAY_OWNDATA) &&
         PyArray_ISWRITEABLE(array) && !PyArray_CHKFLAGS(array, NPY_ARRAY_WRITEBACKIFCOPY) &&
         PyArray_NBYTES(array) >= min_elided_bytes;
}

// A float, an int that float64 holds exactly, or a float64 array that is 0-d
// or of the temporary's shape.
bool keeps_type_and_shape(PyArrayObject* temporary, PyObject* other) {
  if (PyFloat_CheckExact(other))
    return true;
  if (PyLong_CheckExact(other)) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(other, &overflow);
    return overflow == 0 && value >= -(1LL << 53) && value <= (1LL << 53);
  }
  if (!PyArray_CheckExact(other))
    return false;
  auto* array = reinterpret_cast<PyArrayObject*>(other);
  return PyArray_TYPE(array) == NPY_DOUBLE &&
         (PyArray_NDIM(array) == 0 ||
          (PyArray_NDIM(array) == PyArray_NDIM(temporary) &&
           PyArray_CompareLists(PyArray_DIMS(array), PyArray_DIMS(temporary),
                                PyArray_NDIM(array))));
}

using BinaryOperation = PyObject* (*)(PyObject*, PyObject*);
using Operation = Ref (Handle::*)(Handle) const&;
using numpy_calls::Operator;

// The temporary is moved in, so that a chain of operations passes it on
// with nothing else holding it. A small temporary takes the result of the
// operation's float64 loop (numpy_calls::into_temporary), where NumPy would
// make a new array.
Ref binary(Ref temporary, Handle other, Operator op, BinaryOperation in_place, Operation general) {
  if (is_reusable_array(temporary.ptr()) &&
      keeps_type_and_shape(reinterpret_cast<PyArrayObject*>(temporary.ptr()), other.ptr()))
    return checked(in_place(temporary.ptr(), other.ptr()));
  if (Ref result = fast_result(numpy_calls::into_temporary(op, temporary.ptr(), other.ptr())))
    return result;
  return (temporary.*general)(other);
}

}  // namespace

Ref Ref::add(Handle other) && {
  return binary(std::move(*this), other, Operator::add, PyNumber_InPlaceAdd, &Handle::add);
}
Ref Ref::sub(Handle other) && {
  return binary(std::move(*this), other, Operator::subtract, PyNumber_InPlaceSubtract,
                &Handle::sub);
}
Ref Ref::mul(Handle other) && {
  return binary(std::move(*this), other, Operator::multiply, PyNumber_InPlaceMultiply,
                &Handle::mul);
}
Ref Ref::truediv(Handle other) && {
  return binary(std::move(*this), other, Operator::divide, PyNumber_InPlaceTrueDivide,
                &Handle::truediv);
}

// -temporary, into the temporary: numpy.negative(temporary, out=temporary),
// with the ufunc NumPy itself defines, whatever numpy.negative now is.
Ref Ref::neg() && {
  Ref temporary = std::move(*this);
  if (is_reusable_array(temporary.ptr()))
    return checked(numpy_calls::negate_into(temporary.ptr()));
  return temporary.Handle::neg();
}

}  // namespace velmora
