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
