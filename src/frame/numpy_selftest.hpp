// The self-test of the loops that the fast calls run (numpy_selftest.cpp).
#pragma once

#include "numpy_capture.hpp"

namespace velmora::numpy_calls {

// Fills in `found`'s loops (its ufuncs' float64 loops, matmul's, and whether
// the reductions and np.dot may use them), each only where it gives NumPy's
// bits. `found` holds the captured ufuncs and reduce; `numpy` is the numpy
// module, whose errstate silences the flags the tests raise; `matmul` the
// matmul ufunc.
void self_test_loops(Genuine& found, PyObject* numpy, PyObject* matmul);

}  // namespace velmora::numpy_calls
