// NumPy's C API, shared by the frame's files that use it: numpy_calls.cpp
// holds the API tables and imports them; the others include this with
// VELMORA_NUMPY_API_USER defined.
#pragma once

#include "velmora.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL velmora_array_api
#define PY_UFUNC_UNIQUE_SYMBOL velmora_ufunc_api
#ifdef VELMORA_NUMPY_API_USER
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#endif
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

namespace velmora {

// PyArray_SIZE and PyArray_CompareLists without a call through NumPy's API
// table: the fast paths ask them at every operation.
inline npy_intp element_count(PyArrayObject* array) {
  npy_intp count = 1;
  for (int axis = 0; axis < PyArray_NDIM(array); axis++) count *= PyArray_DIM(array, axis);
  return count;
}

inline bool same_dims(const npy_intp* a, const npy_intp* b, int ndim) {
  for (int axis = 0; axis < ndim; axis++)
    if (a[axis] != b[axis])
      return false;
  return true;
}

// Whether a float64 array has the strides a new array of its shape has, so
// that a result written into it looks as one the general path makes.
inline bool standard_strides(PyArrayObject* array) {
  npy_intp stride = sizeof(double);
  for (int axis = PyArray_NDIM(array) - 1; axis >= 0; axis--) {
    if (PyArray_STRIDE(array, axis) != stride)
      return false;
    stride *= PyArray_DIM(array, axis);
  }
  return true;
}

}  // namespace velmora
