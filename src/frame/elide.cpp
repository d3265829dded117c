// Arithmetic on a temporary array. Called from the interpreter, NumPy writes
// the result of `a @ b / n` into the array of the temporary `a @ b` instead
// of a new one; it recognises the interpreter on the C stack, so compiled
// code must ask for the in-place operation itself. The conditions are NumPy's
// (restricted to float64), under which the in-place operation gives the same
// values: the temporary is referenced by nothing else, owns writable data of
// at least NumPy's threshold, and the other operand cannot change the result's
// type or shape.
#include "velmora.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

namespace velmora {

namespace {

// NumPy's threshold: below it a new array is cheaper than the check.
constexpr npy_intp min_elided_bytes = 256 * 1024;

bool is_reusable_array(PyObject* temporary) {
  if (Py_REFCNT(temporary) != 1)
    return false;
  if (PyArray_ImportNumPyAPI() < 0) {  // no NumPy: no arrays to reuse either
    PyErr_Clear();
    return false;
  }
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

Ref binary(Ref temporary, Handle other, BinaryOperation operation, BinaryOperation in_place) {
  bool reuse = is_reusable_array(temporary.ptr()) &&
               keeps_type_and_shape(reinterpret_cast<PyArrayObject*>(temporary.ptr()), other.ptr());
  return checked((reuse ? in_place : operation)(temporary.ptr(), other.ptr()));
}

}  // namespace

Ref Ref::add(Handle other) && {
  return binary(std::move(*this), other, PyNumber_Add, PyNumber_InPlaceAdd);
}
Ref Ref::sub(Handle other) && {
  return binary(std::move(*this), other, PyNumber_Subtract, PyNumber_InPlaceSubtract);
}
Ref Ref::mul(Handle other) && {
  return binary(std::move(*this), other, PyNumber_Multiply, PyNumber_InPlaceMultiply);
}
Ref Ref::truediv(Handle other) && {
  return binary(std::move(*this), other, PyNumber_TrueDivide, PyNumber_InPlaceTrueDivide);
}

// -temporary, into the temporary: numpy.negative(temporary, out=temporary).
Ref Ref::neg() && {
  Ref temporary = std::move(*this);
  if (!is_reusable_array(temporary.ptr()))
    return checked(PyNumber_Negative(temporary.ptr()));
  static PyObject* negative = nullptr;  // the ufunc, for the life of the process
  if (negative == nullptr) {
    Ref numpy = checked(PyImport_ImportModule("numpy"));
    negative = checked(PyObject_GetAttrString(numpy.ptr(), "negative")).release();
  }
  PyObject* args[] = {temporary.ptr(), temporary.ptr()};
  return checked(PyObject_Vectorcall(negative, args, 2, nullptr));
}

}  // namespace velmora
