// The self-test: whether each loop the fast calls run gives, bit for bit,
// what NumPy gives for the same operation. A ufunc's float64 loop is called
// on values that raise every floating-point flag and compared with the
// ufunc; the reductions and matrix products built on the loops are compared
// with NumPy's reduce, matmul and dot on shapes where the order of a sum
// shows. A loop that differs anywhere stays off.
#define VELMORA_NUMPY_API_USER
#include "numpy_selftest.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::numpy_calls {

namespace {

// The float64 loop that NumPy's legacy type resolution would pick: the
// first listed. The self-test below proves that it is the one NumPy runs.
Loop float64_loop(PyObject* object) {
  auto* ufunc = reinterpret_cast<PyUFuncObject*>(object);
  for (int i = 0; i < ufunc->ntypes; i++) {
    const char* types = ufunc->types + i * ufunc->nargs;
    if (std::all_of(types, types + ufunc->nargs, [](char type) { return type == NPY_DOUBLE; }))
      return {ufunc->functions[i], ufunc->data[i]};
  }
  return {};
}

// NaNs with payloads and either sign, quiet and signalling; signed zeros,
// subnormals, the smallest normals, the largest finite values, infinities,
// ones, exp's limits; then random bit patterns and random moderate values.
std::vector<double> test_values() {
  static constexpr std::uint64_t patterns[] = {
      0x0000000000000000, 0x8000000000000000, 0x0000000000000001, 0x8000000000000001,
      0x000fffffffffffff, 0x800a5a5a5a5a5a5a, 0x0010000000000000, 0x8010000000000000,
      0x7fefffffffffffff, 0xffefffffffffffff, 0x7ff0000000000000, 0xfff0000000000000,
      0x7ff8000000000000, 0xfff8000000000000, 0x7ff800000000dead, 0xfff8000000c0ffee,
      0x7ff0000000000001, 0xfff4000000000bad, 0x3ff0000000000000, 0xbff0000000000000,
      0x40862e42fefa39ef, 0xc0874910d52d3051, 0x3fe0000000000000, 0x4000000000000000,
  };
  std::vector<double> values;
  for (std::uint64_t bits : patterns) values.push_back(std::bit_cast<double>(bits));
  std::uint64_t state = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 24; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double moderate =
        std::ldexp(static_cast<double>(state >> 11), static_cast<int>(state % 61) - 83);
    values.push_back(i < 8 ? std::bit_cast<double>(state) : (state & 1 ? -moderate : moderate));
  }
  return values;
}

Ref float64_array(const std::vector<double>& values, int ndim) {
  npy_intp size = static_cast<npy_intp>(values.size());
  Ref array = checked(PyArray_SimpleNew(ndim, &size, NPY_DOUBLE));
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())), values.data(),
              values.size() * sizeof(double));
  return array;
}

// np.errstate(all="ignore") while the self-tests call the ufuncs on values
// that raise every floating-point error.
class FloatErrorsIgnored {
 public:
  explicit FloatErrorsIgnored(PyObject* numpy) {
    Ref errstate = checked(PyObject_GetAttrString(numpy, "errstate"));
    Ref no_args = checked(PyTuple_New(0));
    Ref keywords = checked(Py_BuildValue("{ss}", "all", "ignore"));
    Ref manager = checked(PyObject_Call(errstate.ptr(), no_args.ptr(), keywords.ptr()));
    checked(PyObject_CallMethod(manager.ptr(), "__enter__", nullptr));
    manager_ = std::move(manager);
  }
  ~FloatErrorsIgnored() {
    PyObject* pending = PyErr_GetRaisedException();
    if (!Ref::steal(
            PyObject_CallMethod(manager_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None)))
      PyErr_Clear();
    PyErr_SetRaisedException(pending);
  }
  FloatErrorsIgnored(const FloatErrorsIgnored&) = delete;
  FloatErrorsIgnored& operator=(const FloatErrorsIgnored&) = delete;

 private:
  Ref manager_;
};

// Tests may pretend that a loop's self-test failed:
// VELMORA_PRETEND_LOOP_MISMATCH=exp,add.
bool pretended_mismatch(const char* name) {
  const char* listed = std::getenv("VELMORA_PRETEND_LOOP_MISMATCH");
  if (listed == nullptr)
    return false;
  // Without substr, whose range check would raise the libstdc++ the wheel needs.
  std::string_view rest = listed;
  while (!rest.empty()) {
    std::size_t comma = std::min(rest.find(','), rest.size());
    if (std::string_view(rest.data(), comma) == name)
      return true;
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return false;
}

// Whether the loop, called on the operands (1-d arrays of `count` values,
// or 0-d arrays broadcast with stride 0), gives bit for bit what calling
// the ufunc on them gives.
bool agrees_on(const Loop& loop, PyObject* ufunc, const std::vector<Ref>& operands,
               npy_intp count) {
  std::vector<PyObject*> objects;
  std::vector<char*> args;
  std::vector<npy_intp> steps;
  for (const Ref& each : operands) {
    auto* array = reinterpret_cast<PyArrayObject*>(each.ptr());
    objects.push_back(each.ptr());
    args.push_back(static_cast<char*>(PyArray_DATA(array)));
    steps.push_back(PyArray_NDIM(array) == 0 ? 0 : sizeof(double));
  }
  Ref expected = checked(PyObject_Vectorcall(ufunc, objects.data(), objects.size(), nullptr));
  std::vector<double> result(count);
  args.push_back(reinterpret_cast<char*>(result.data()));
  steps.push_back(sizeof(double));
  loop.function(args.data(), &count, steps.data(), loop.data);
  auto* array = reinterpret_cast<PyArrayObject*>(expected.ptr());
  return PyArray_CheckExact(expected.ptr()) && PyArray_TYPE(array) == NPY_DOUBLE &&
         PyArray_SIZE(array) == count && PyArray_IS_C_CONTIGUOUS(array) &&
         std::memcmp(PyArray_DATA(array), result.data(), count * sizeof(double)) == 0;
}

// The ufunc's float64 loop if it agrees with the ufunc on every test value
// (every pair, in either order, for two operands; each value against a few
// scalars); else an empty loop, which keeps that operation on the general
// path.
Loop self_tested(PyObject* ufunc, const char* name) {
  Loop loop = float64_loop(ufunc);
  if (!loop || pretended_mismatch(name))
    return {};
  std::vector<double> values = test_values();
  auto n = static_cast<npy_intp>(values.size());
  if (reinterpret_cast<PyUFuncObject*>(ufunc)->nin == 1)
    return agrees_on(loop, ufunc, {float64_array(values, 1)}, n) ? loop : Loop{};
  std::vector<double> left, right;
  for (double a : values)
    for (double b : values) {
      left.push_back(a);
      right.push_back(b);
    }
  if (!agrees_on(loop, ufunc, {float64_array(left, 1), float64_array(right, 1)}, n * n))
    return {};
  for (std::size_t pick : {0, 4, 14, 18, 30}) {
    Ref array = float64_array(values, 1);
    Ref scalar = float64_array({values[pick]}, 0);
    if (!agrees_on(loop, ufunc, {array, scalar}, n) || !agrees_on(loop, ufunc, {scalar, array}, n))
      return {};
  }
  return loop;
}

// Both float64 arrays of one shape, or both NumPy scalars, with equal bits.
bool same_bits(PyObject* a, PyObject* b) {
  if (Py_TYPE(a) != Py_TYPE(b))
    return false;
  if (!PyArray_CheckExact(a)) {
    if (!PyFloat_Check(a))
      return false;
    double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  auto* x = reinterpret_cast<PyArrayObject*>(a);
  auto* y = reinterpret_cast<PyArrayObject*>(b);
  return PyArray_TYPE(x) == NPY_DOUBLE && PyArray_TYPE(y) == NPY_DOUBLE && same_shape(x, y) &&
         PyArray_IS_C_CONTIGUOUS(x) && PyArray_IS_C_CONTIGUOUS(y) &&
         std::memcmp(PyArray_DATA(x), PyArray_DATA(y), PyArray_NBYTES(x)) == 0;
}

// Whether reduced_by_loop gives ufunc.reduce's bits on arrays of moderate
// values of every scale and signed zeros, along either axis, in shapes
// where the order of a sum matters (pairwise past eight elements).
bool reduces_by_loop(PyObject* reduce, PyObject* ufunc, const Loop& loop, bool from_identity) {
  static constexpr std::pair<npy_intp, npy_intp> shapes[] = {
      {4, 10}, {3, 1},   {1, 7},   {5, 300}, {9, 5},    {20, 3},  {2, 1},
      {1, 6},  {1, 300}, {300, 1}, {40, 2},  {1, 8192}, {2, 8000}};
  std::vector<double> values = test_values();
  values.erase(values.begin() + 2, values.begin() + 32);  // none but ±0 and moderate ones
  if (!loop)
    return false;
  std::size_t next = 0;
  for (auto [rows, columns] : shapes)
    for (int ndim = 1; ndim <= 2; ndim++) {
      if (ndim == 1 && rows != 1)
        continue;
      npy_intp dims[] = {rows, columns};
      Ref array = checked(PyArray_SimpleNew(ndim, ndim == 2 ? dims : dims + 1, NPY_DOUBLE));
      auto* filled =
          static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
      for (npy_intp i = 0; i < rows * columns; i++, next++)
        filled[i] = std::ldexp(values[next % values.size()], static_cast<int>(next % 41) - 20);
      for (int axis = 0; axis < ndim; axis++) {
        Ref axis_object = checked(PyLong_FromLong(axis));
        PyObject* call[] = {ufunc, array.ptr(), axis_object.ptr()};
        Ref expected = checked(PyObject_Vectorcall(reduce, call, 3, nullptr));
        Ref found = Ref::steal(reduced_by_loop(
            loop, from_identity, reinterpret_cast<PyArrayObject*>(array.ptr()), axis, false));
        if (!found || !same_bits(found.ptr(), expected.ptr()))
          return false;
      }
    }
  return true;
}

// Factors of a product from the test values (±0 and moderate ones): a
// vector when `rows` is 0, else a matrix, C- or Fortran-ordered.
class Factors {
 public:
  Factors() : values_(test_values()) { values_.erase(values_.begin() + 2, values_.begin() + 32); }
  Ref operator()(npy_intp rows, npy_intp columns, bool fortran) {
    bool vector = rows == 0;
    fortran = fortran && !vector;
    npy_intp dims[] = {fortran ? columns : rows, fortran ? rows : columns};
    Ref array = checked(PyArray_SimpleNew(vector ? 1 : 2, vector ? dims + 1 : dims, NPY_DOUBLE));
    auto* filled =
        static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
    for (npy_intp i = 0; i < std::max<npy_intp>(rows, 1) * columns; i++, next_++)
      filled[i] = values_[next_ % values_.size()];
    return fortran
               ? checked(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(array.ptr()), nullptr))
               : array;
  }

 private:
  std::vector<double> values_;
  std::size_t next_ = 0;
};

PyArrayObject* as_array(const Ref& array) { return reinterpret_cast<PyArrayObject*>(array.ptr()); }

// Whether matmul_by_loop gives np.matmul's bits for shapes from a row by a
// matrix to square ones, a vector on either side (0 rows or columns below),
// with either matrix C- or Fortran-ordered.
bool multiplies_by_loop(PyObject* matmul, const Loop& loop) {
  static constexpr npy_intp shapes[][3] = {{1, 4, 3},   {4, 3, 1},   {3, 5, 2},   {8, 8, 8},
                                           {1, 64, 96}, {64, 1, 64}, {9, 17, 5},  {40, 30, 20},
                                           {0, 5, 3},   {7, 2, 0},   {0, 64, 64}, {33, 17, 0}};
  Factors factor;
  for (auto [m, n, p] : shapes)
    for (int layout = 0; layout < 4; layout++) {
      Ref a = factor(m, n, layout & 1);
      Ref b = p == 0 ? factor(0, n, false) : factor(n, p, layout & 2);
      PyObject* operands[] = {a.ptr(), b.ptr()};
      Ref expected = checked(PyObject_Vectorcall(matmul, operands, 2, nullptr));
      Ref found = Ref::steal(matmul_by_loop(loop, as_array(a), as_array(b)));
      if (!found || !same_bits(found.ptr(), expected.ptr()))
        return false;
    }
  return true;
}

// Whether matmul_by_loop gives the bits of np.dot's product (the C API's)
// for a matrix by a vector, the matrix C- or Fortran-ordered.
bool dots_by_loop(const Loop& loop) {
  static constexpr npy_intp shapes[][2] = {{2, 2},  {3, 5},   {5, 3},   {8, 8},   {8, 60},
                                           {60, 8}, {17, 33}, {64, 64}, {100, 7}, {2, 300}};
  Factors factor;
  for (auto [m, n] : shapes)
    for (bool fortran : {false, true}) {
      Ref a = factor(m, n, fortran), x = factor(0, n, false);
      Ref expected = checked(PyArray_MatrixProduct2(a.ptr(), x.ptr(), nullptr));
      Ref found = Ref::steal(matmul_by_loop(loop, as_array(a), as_array(x)));
      if (!found || !same_bits(found.ptr(), expected.ptr()))
        return false;
    }
  return true;
}

// Whether each listed operand pair raises its flag, and no other, through
// the arithmetic loops; or none raises any, as under valgrind, which keeps
// no floating-point flags: then no fast path ever sees one to report.
bool raises_flags_as_listed(const Genuine& found) {
  int pairs = 0, listed = 0, unraised = 0;
  for (Ufunc each : {Ufunc::add, Ufunc::subtract, Ufunc::multiply, Ufunc::divide}) {
    const Loop& loop = found.loop(each);
    if (!loop)
      return false;
    for (FlagRaiser raiser : flag_raisers(each)) {
      double result;
      char* args[] = {reinterpret_cast<char*>(&raiser.left), reinterpret_cast<char*>(&raiser.right),
                      reinterpret_cast<char*>(&result)};
      npy_intp count = 1, steps[] = {0, 0, 0};
      clear_float_errors();
      loop.function(args, &count, steps, loop.data);
      int raised = std::fetestexcept(float_errors);
      pairs++;
      listed += raised == raiser.flag;
      unraised += raised == 0;
    }
  }
  return listed == pairs || unraised == pairs;
}

// Whether the loops leave x87's flags alone: with them clear, each ufunc's
// loop runs on every pair of test values, which raise every flag in SSE's,
// and the matrix product on an overflowing one.
bool loops_keep_to_sse(const Genuine& found) {
#if defined(__x86_64__)
  std::vector<double> values = test_values(), left, right;
  for (double a : values)
    for (double b : values) {
      left.push_back(a);
      right.push_back(b);
    }
  std::vector<double> result(left.size());
  __asm__ volatile("fnclex");
  for (const Genuine::Captured& each : found.ufuncs) {
    if (!each.loop)
      continue;
    auto* ufunc = reinterpret_cast<PyUFuncObject*>(each.object);
    char* args[] = {reinterpret_cast<char*>(left.data()),
                    reinterpret_cast<char*>(ufunc->nin == 1 ? result.data() : right.data()),
                    reinterpret_cast<char*>(result.data())};
    constexpr npy_intp step = sizeof(double);
    npy_intp count = static_cast<npy_intp>(left.size()), steps[] = {step, step, step};
    each.loop.function(args, &count, steps, each.loop.data);
  }
  if (found.matmul_loop) {
    double a[] = {1e300, 1e300, 1e300, 1e300}, product[4];
    char* args[] = {reinterpret_cast<char*>(a), reinterpret_cast<char*>(a),
                    reinterpret_cast<char*>(product)};
    // One 2 x 2 product of C-ordered matrices: rows 16 bytes apart, columns 8.
    npy_intp dimensions[] = {1, 2, 2, 2}, steps[] = {0, 0, 0, 16, 8, 16, 8, 16, 8};
    found.matmul_loop.function(args, dimensions, steps, found.matmul_loop.data);
  }
  unsigned short status;
  __asm__ volatile("fnstsw %0" : "=m"(status));
  return (status & float_errors) == 0;
#else
  (void)found;
  return false;
#endif
}

}  // namespace

void self_test_loops(Genuine& found, PyObject* numpy, PyObject* matmul) {
  FloatErrorsIgnored quiet(numpy);
  for (std::size_t i = 0; i < std::size(ufunc_names); i++)
    found.ufuncs[i].loop = self_tested(found.ufuncs[i].object, ufunc_names[i]);
  Loop matmul_loop = float64_loop(matmul);
  if (!pretended_mismatch("matmul") && multiplies_by_loop(matmul, matmul_loop))
    found.matmul_loop = matmul_loop;
  found.dots_by_loop = !pretended_mismatch("dot.matmul") && dots_by_loop(found.matmul_loop);
  for (Ufunc each : {Ufunc::add, Ufunc::maximum}) {
    Genuine::Captured& captured = found.ufuncs[std::size_t(each)];
    captured.reduces =
        !pretended_mismatch(each == Ufunc::add ? "add.reduce" : "maximum.reduce") &&
        reduces_by_loop(found.reduce, captured.object, captured.loop, each == Ufunc::add);
  }
  found.raises_flags_as_listed = !pretended_mismatch("flags") && raises_flags_as_listed(found);
  found.loops_keep_to_sse = !pretended_mismatch("sse") && loops_keep_to_sse(found);
  std::feclearexcept(float_errors);
}

}  // namespace velmora::numpy_calls
