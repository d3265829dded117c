// Arithmetic on a temporary array. Called from the interpreter, NumPy writes
// the result of `a @ b / n` into the array of the temporary `a @ b` instead
// of a new one; it recognises the interpreter on the C stack, so compiled
// code must ask for the in-place operation itself. The conditions are
// NumPy's own, checked by NumPy's own functions in NumPy's order: the
// temporary is referenced by nothing else, owns writable data of at least
// NumPy's threshold, and the other operand, an array of its shape or a
// scalar, casts safely to its type. For + and *, which commute, NumPy also
// writes `a * T` into a temporary `T` on the right, as `T *= a`, when the
// left operand cannot take it: the result then has T's layout and, where
// both hold a NaN, T's.
#define VELMORA_NUMPY_API_USER
#include "numpy_api.hpp"
#include "numpy_calls.hpp"

namespace velmora {

namespace {

// NumPy's threshold: below it a new array is cheaper than the check.
constexpr npy_intp min_elided_bytes = 256 * 1024;

// What an array must be for NumPy to write an operation's result into it.
bool is_reusable_array(PyObject* temporary) {
  if (Py_REFCNT(temporary) != 1 || !numpy_calls::ready() || !PyArray_CheckExact(temporary))
    return false;
  auto* array = reinterpret_cast<PyArrayObject*>(temporary);
  return PyArray_ISNUMBER(array) && PyArray_CHKFLAGS(array, NPY_ARRAY_OWNDATA) &&
         PyArray_ISWRITEABLE(array) && !PyArray_CHKFLAGS(array, NPY_ARRAY_WRITEBACKIFCOPY) &&
         PyArray_ITEMSIZE(array) * element_count(array) >= min_elided_bytes;
}

// The other operand: an exact array or a scalar, 0-d or of the temporary's
// shape, that casts safely to the temporary's type.
bool keeps_type_and_shape(PyArrayObject* temporary, PyObject* other) {
  if (!PyArray_CheckExact(other) && !PyArray_CheckAnyScalar(other))
    return false;
  Ref operand = Ref::steal(PyArray_EnsureArray(Py_NewRef(other)));
  if (!operand) {
    PyErr_Clear();  // as NumPy, which then leaves the operation to the ufunc
    return false;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(operand.ptr());
  return (PyArray_NDIM(array) == 0 ||
          (PyArray_NDIM(array) == PyArray_NDIM(temporary) &&
           same_dims(PyArray_DIMS(array), PyArray_DIMS(temporary), PyArray_NDIM(array)))) &&
         PyArray_CanCastArrayTo(array, PyArray_DESCR(temporary), NPY_SAFE_CASTING);
}

using BinaryOperation = PyObject* (*)(PyObject*, PyObject*);
using Operation = Ref (Handle::*)(Handle) const&;
using numpy_calls::Operator;

struct Arithmetic {
  Operator op;
  BinaryOperation in_place;  // temporary op= other
  Operation general;         // left op right, into a new array
  bool floats_only = false;  // true division: never into an integer array
};

constexpr Arithmetic addition{Operator::add, PyNumber_InPlaceAdd, &Handle::add};
constexpr Arithmetic subtraction{Operator::subtract, PyNumber_InPlaceSubtract, &Handle::sub};
constexpr Arithmetic multiplication{Operator::multiply, PyNumber_InPlaceMultiply, &Handle::mul};
constexpr Arithmetic division{Operator::divide, PyNumber_InPlaceTrueDivide, &Handle::truediv, true};

// Whether `temporary op other` may be written into the temporary.
bool takes_result(PyObject* temporary, PyObject* other, const Arithmetic& how) {
  if (!is_reusable_array(temporary))
    return false;
  auto* array = reinterpret_cast<PyArrayObject*>(temporary);
  return (!how.floats_only || PyArray_ISFLOAT(array) || PyArray_ISCOMPLEX(array)) &&
         keeps_type_and_shape(array, other);
}

// Whether `left op array` reaches the array's own operation with the
// operands in that order: `left` is an exact array, or a Python number whose
// own operation declines an array. NumPy's scalars compute it themselves.
bool reaches_array_operation(PyObject* left) {
  return PyArray_CheckExact(left) || PyFloat_CheckExact(left) || PyLong_CheckExact(left) ||
         PyBool_Check(left);
}

// temporary op other. A temporary too small for NumPy takes the result of
// the operation's float64 loop (numpy_calls::into_temporary), where NumPy
// would make a new array: the same values, one array fewer.
Ref into_left(Ref temporary, Handle other, const Arithmetic& how) {
  if (takes_result(temporary.ptr(), other.ptr(), how))
    return checked(how.in_place(temporary.ptr(), other.ptr()));
  if (Ref result = fast_result(numpy_calls::into_temporary(how.op, temporary.ptr(), other.ptr())))
    return result;
  return (temporary.*how.general)(other);
}

// left op temporary, for + and *: NumPy's second choice, after a left
// temporary, is `temporary op= left`.
bool right_takes_result(Handle left, Handle temporary, const Arithmetic& how) {
  // The temporary first: it checks that NumPy's C API, which the other uses, is loaded.
  return takes_result(temporary.ptr(), left.ptr(), how) && reaches_array_operation(left.ptr());
}

Ref into_right(Handle left, Ref temporary, const Arithmetic& how) {
  if (right_takes_result(left, temporary, how))
    return checked(how.in_place(temporary.ptr(), left.ptr()));
  return (left.*how.general)(temporary);
}

Ref into_either(Ref left, Ref right, const Arithmetic& how) {
  if (!takes_result(left.ptr(), right.ptr(), how) && right_takes_result(left, right, how))
    return checked(how.in_place(right.ptr(), left.ptr()));
  return into_left(std::move(left), right, how);
}

}  // namespace

// The temporaries are moved in, so that a chain of operations passes each on
// with nothing else holding it.
Ref Ref::add(Handle other) && { return into_left(std::move(*this), other, addition); }
Ref Ref::sub(Handle other) && { return into_left(std::move(*this), other, subtraction); }
Ref Ref::mul(Handle other) && { return into_left(std::move(*this), other, multiplication); }
Ref Ref::truediv(Handle other) && { return into_left(std::move(*this), other, division); }

Ref Handle::add(Ref&& temporary) const& {
  return into_right(*this, std::move(temporary), addition);
}
Ref Handle::mul(Ref&& temporary) const& {
  return into_right(*this, std::move(temporary), multiplication);
}
Ref Ref::add(Ref&& temporary) && {
  return into_either(std::move(*this), std::move(temporary), addition);
}
Ref Ref::mul(Ref&& temporary) && {
  return into_either(std::move(*this), std::move(temporary), multiplication);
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
