#define VELMORA_NUMPY_API_USER
#include "array_pool.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "numpy_api.hpp"

namespace velmora::array_pool {

PyTypeObject* pooled_type = nullptr;

namespace {

PyObject* float64 = nullptr;

// Few slots: a step's temporaries come and go one statement at a time, so a
// handful of shapes cover it. Arrays of at most 128 KiB, so that the pool
// holds at most 1 MiB.
constexpr npy_intp most_elements = 16384;
PyArrayObject* kept[8];  // trivially destroyed: nothing runs after finalisation
std::size_t next_evicted = 0;

// What NumPy makes for a new float64 array: its own aligned, writable data
// in C order, no base, no weak reference, no buffer handed out.
bool as_new(PyArrayObject* array) {
  constexpr int required =
      NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_OWNDATA | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE;
  auto* fields = reinterpret_cast<PyArrayObject_fields*>(array);
  npy_intp size = element_count(array);
  return reinterpret_cast<PyObject*>(PyArray_DESCR(array)) == float64 &&
         (PyArray_FLAGS(array) & required) == required &&
         !PyArray_CHKFLAGS(array, NPY_ARRAY_WRITEBACKIFCOPY) && PyArray_NDIM(array) >= 1 &&
         size >= 1 && size <= most_elements && standard_strides(array) &&
         fields->weakreflist == nullptr && fields->_buffer_info == nullptr;
}

// Whether NumPy would allocate a new array's data with the handler that
// allocated this one's: the one in use in this context.
bool current_handler(PyArrayObject* array) {
  PyObject* handler = PyDataMem_GetHandler();
  if (handler == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool same = handler == reinterpret_cast<PyArrayObject_fields*>(array)->mem_handler;
  Py_DECREF(handler);
  return same;
}

}  // namespace

void start(PyObject* float64_descr) {
  float64 = float64_descr;
  pooled_type = &PyArray_Type;
}

bool keep(PyObject* object) {
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (!as_new(array))
    return false;
  PyArrayObject** slot = std::find(std::begin(kept), std::end(kept), nullptr);
  if (slot == std::end(kept)) {
    slot = &kept[next_evicted];
    next_evicted = (next_evicted + 1) % std::size(kept);
    Py_DECREF(*slot);
  }
  *slot = array;
  return true;
}

PyObject* take(int ndim, const Py_ssize_t* dims) {
  for (PyArrayObject*& array : kept)
    if (array != nullptr && PyArray_NDIM(array) == ndim &&
        same_dims(PyArray_DIMS(array), dims, ndim) && current_handler(array))
      return reinterpret_cast<PyObject*>(std::exchange(array, nullptr));
  return nullptr;
}

}  // namespace velmora::array_pool
