// Small arrays the frame lets go of, kept to serve again as new ones. NumPy
// spends about a thousand instructions making a small array and freeing it
// (its memory handler looked up, the allocation traced, the flags worked
// out), and a step of a small cell makes dozens. An array that only the
// frame still holds, with nothing about it changed from a new one, is kept
// instead of freed and handed out again for a result of its shape.
#pragma once

#include <Python.h>

namespace velmora::array_pool {

// NumPy's array type while the pool is in use (fast paths chosen, NumPy
// captured), else null: the type a reference's release looks for.
extern PyTypeObject* pooled_type;

// At capture: the pool in use from then on, for arrays of NumPy's float64
// dtype object.
void start(PyObject* float64);

// Keeps `array` (the caller's one reference) when nothing tells it from a
// new array; false leaves the reference with the caller.
bool keep(PyObject* array);

// A kept array of exactly this shape, as a new reference, or null.
PyObject* take(int ndim, const Py_ssize_t* dims);

}  // namespace velmora::array_pool
