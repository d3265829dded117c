// NumPy's own functions and small-array arithmetic through NumPy's lower
// entry points. `np.max(x, axis=-1, keepdims=True)` runs NumPy's Python
// wrappers before `np.maximum.reduce(x, -1, None, None, True)`, and `a + b`
// on eight elements spends most of its time resolving types before a loop
// of a few nanoseconds. Where the objects are the ones capture proved
// NumPy's own (numpy_capture.hpp) and the operands exact float64 arrays,
// the same loop or reduction is called directly.
#include "numpy_calls.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "fast_paths.hpp"
#define VELMORA_NUMPY_API_USER
#include "numpy_capture.hpp"

namespace velmora::numpy_calls {

namespace {

// The most elements a loop called directly takes (a 128 x 128 outer
// product). NumPy releases the GIL around loops of more than 500; a direct
// loop keeps it: the same loop on the same values, only no other thread runs
// meanwhile. Beyond this the call's own cost matters little.
constexpr npy_intp most_elements = 16384;

// Sums of at most most_elements values below this cannot overflow: every
// partial sum, rounding included, stays below most_elements * 1e300 (about
// 1.6e304, four orders below the largest double). Nor can products of two
// factors whose product is below it.
constexpr double largest_summand = 1e300;
static_assert(most_elements * largest_summand < 1e-4 * std::numeric_limits<double>::max());

// The most multiplications a matrix product called directly makes (a
// 64 x 64 by 64 x 256 product): short work, done with the GIL held.
constexpr npy_intp most_products = 1 << 20;

// --- Operands.

// Whether an array is laid out in Fortran order and not in C order: a
// transposed matrix, say. Its elements lie in memory as those of its
// transpose in C order, with the strides a new array in Fortran order gets.
bool fortran_only(PyArrayObject* array) {
  if (PyArray_IS_C_CONTIGUOUS(array) || !PyArray_IS_F_CONTIGUOUS(array))
    return false;
  npy_intp stride = sizeof(double);
  for (int axis = 0; axis < PyArray_NDIM(array); axis++) {
    if (PyArray_STRIDE(array, axis) != stride)
      return false;
    stride *= PyArray_DIM(array, axis);
  }
  return true;
}

// An exact float64 array that NumPy's loops take as it is: aligned, native
// byte order, C-contiguous (or, for elementwise loops, which NumPy runs
// over either in memory order, Fortran-ordered), 1 to most_elements
// elements. Its dtype must be NumPy's float64 object itself: NumPy hands an
// operand's own dtype object on to results (`(a + b).dtype is a.dtype`),
// which arrays made here with that object would not reproduce for an equal
// copy (one unpickled, say).
PyArrayObject* loop_operand(PyObject* object, bool fortran_too) {
  if (!PyArray_CheckExact(object))
    return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_DESCR(array) != genuine.float64 || PyArray_NDIM(array) == 0 ||
      !PyArray_ISALIGNED(array) ||
      !(PyArray_IS_C_CONTIGUOUS(array) || (fortran_too && fortran_only(array))))
    return nullptr;
  npy_intp size = element_count(array);
  return size >= 1 && size <= most_elements ? array : nullptr;
}

PyArrayObject* plain_array(PyObject* object) { return loop_operand(object, false); }
PyArrayObject* elementwise_array(PyObject* object) { return loop_operand(object, true); }

// A Python float, or an int that float64 holds exactly: NumPy takes either
// as float64 beside a float64 array.
bool scalar_value(PyObject* object, double* value) {
  if (PyFloat_CheckExact(object)) {
    *value = PyFloat_AS_DOUBLE(object);
    return true;
  }
  if (!PyLong_CheckExact(object))
    return false;
  int overflow = 0;
  long long integer = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow != 0 || integer < -(1LL << 53) || integer > (1LL << 53))
    return false;
  *value = static_cast<double>(integer);
  return true;
}

char* data(PyArrayObject* array) { return static_cast<char*>(PyArray_DATA(array)); }

// One operand of a loop: an array's data, or a scalar repeated (stride 0).
struct Operand {
  PyArrayObject* array = nullptr;
  double value = 0;
  char* pointer() { return array ? data(array) : reinterpret_cast<char*>(&value); }
  npy_intp stride() const { return array ? sizeof(double) : 0; }
};

// A 0-d float64 array, which NumPy broadcasts as it does a scalar.
bool zero_dimensional_value(PyObject* object, double* value) {
  if (!PyArray_CheckExact(object))
    return false;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != 0 || PyArray_DESCR(array) != genuine.float64 ||
      !PyArray_ISALIGNED(array))
    return false;
  *value = *reinterpret_cast<const double*>(PyArray_DATA(array));
  return true;
}

bool operand(PyObject* object, Operand* result) {
  result->array = elementwise_array(object);
  return result->array != nullptr || scalar_value(object, &result->value) ||
         zero_dimensional_value(object, &result->value);
}

// How a loop runs over its operands: `rows` calls of `count` elements each,
// every pointer moving by its step within a call and by its row step between
// calls. Operands in order, the result last.
struct Iteration {
  npy_intp rows = 1;
  npy_intp count = 0;
  npy_intp steps[3] = {};
  npy_intp row_steps[3] = {};
  bool fortran = false;  // the result in Fortran order
};

// An (n, 1) column beside an (n, k) array of more than one column.
bool is_column_of(PyArrayObject* column, PyArrayObject* full) {
  return PyArray_NDIM(column) == 2 && PyArray_NDIM(full) == 2 && PyArray_DIM(column, 1) == 1 &&
         PyArray_DIM(column, 0) == PyArray_DIM(full, 0) && PyArray_DIM(full, 1) > 1;
}

bool has_nan(PyArrayObject* array) {
  const double* values = reinterpret_cast<const double*>(PyArray_DATA(array));
  return std::any_of(values, values + element_count(array),
                     [](double value) { return std::isnan(value); });
}

// `longer`'s shape is `shorter`'s behind leading axes of one ((1, k) and
// (k,)): NumPy's iterator then runs one call over every element, as for
// operands of one shape.
bool extends(PyArrayObject* longer, PyArrayObject* shorter) {
  int extra = PyArray_NDIM(longer) - PyArray_NDIM(shorter);
  return extra > 0 &&
         std::all_of(PyArray_DIMS(longer), PyArray_DIMS(longer) + extra,
                     [](npy_intp dim) { return dim == 1; }) &&
         same_dims(PyArray_DIMS(longer) + extra, PyArray_DIMS(shorter), PyArray_NDIM(shorter));
}

// Whether NaNs of both operands may meet: which of two NaNs an operation
// keeps depends on the variant of the loop that runs, and where NumPy's
// iterator broadcasts an operand, the variants it picks depend on its version
// (NumPy 2.5 copies a broadcast operand into a buffer and makes one call over
// several rows, whose last elements take a variant that keeps the other NaN).
// Every other result is the one IEEE arithmetic defines, whatever the variant.
bool nans_may_meet(PyArrayObject* a, PyArrayObject* b) { return has_nan(a) && has_nan(b); }

// An array in C order beside one of its shape in Fortran order: NumPy makes
// the result in C order and runs the loop along its rows, the other
// operand's elements a column apart. Where NaNs cannot meet, as NumPy may
// buffer that operand and make other calls.
PyArrayObject* across_orders(const Operand& a, const Operand& b, Iteration* it) {
  int fortran = PyArray_IS_C_CONTIGUOUS(a.array) ? 1 : 0, c = 1 - fortran;
  PyArrayObject* c_order = fortran == 0 ? b.array : a.array;
  if (PyArray_NDIM(c_order) != 2 || nans_may_meet(a.array, b.array))
    return nullptr;
  npy_intp rows = PyArray_DIM(c_order, 0), columns = PyArray_DIM(c_order, 1);
  constexpr npy_intp step = sizeof(double);
  it->rows = rows;
  it->count = columns;
  it->steps[fortran] = rows * step;
  it->row_steps[fortran] = step;
  it->steps[c] = it->steps[2] = step;
  it->row_steps[c] = it->row_steps[2] = columns * step;
  it->fortran = false;
  return c_order;
}

// The operand whose shape `a op b` has, and how the loop runs on them: one
// call over every element for operands of one shape and order (or one with
// leading axes of one more) or beside a scalar, as NumPy does, the result in
// their order; across_orders for operands of one shape in both; for (n, k)
// op (n, 1) and (n, 1) op (n, k) in C order, one call per row, the column's
// element repeated (step 0), where NaNs cannot meet. Null for other shapes.
PyArrayObject* iteration(const Operand& a, const Operand& b, Iteration* it) {
  PyArrayObject* shape = a.array ? a.array : b.array;
  if (shape == nullptr)
    return nullptr;
  // elementwise_array took each in C order or else in Fortran order
  bool a_fortran = a.array && !PyArray_IS_C_CONTIGUOUS(a.array);
  bool b_fortran = b.array && !PyArray_IS_C_CONTIGUOUS(b.array);
  // Field by field: an aggregate assigned whole is built on the stack and
  // copied in wider moves than its stores, which stalls the copy.
  it->rows = 1;
  it->count = element_count(shape);
  it->steps[0] = a.stride();
  it->steps[1] = b.stride();
  it->steps[2] = sizeof(double);
  std::fill_n(it->row_steps, 3, 0);
  it->fortran = a_fortran || b_fortran;
  if (a.array == nullptr || b.array == nullptr)
    return shape;
  if (same_shape(a.array, b.array))
    return a_fortran == b_fortran ? shape : across_orders(a, b, it);
  if (it->fortran)
    return nullptr;
  if (element_count(a.array) == element_count(b.array))
    return extends(a.array, b.array) ? a.array : extends(b.array, a.array) ? b.array : nullptr;
  int column = is_column_of(a.array, b.array) ? 0 : is_column_of(b.array, a.array) ? 1 : -1;
  PyArrayObject* full = column == 0 ? b.array : a.array;
  if (column < 0 || nans_may_meet(column == 0 ? a.array : b.array, full))
    return nullptr;
  it->rows = PyArray_DIM(full, 0);
  it->count = PyArray_DIM(full, 1);
  std::fill_n(it->row_steps, 3, it->count * npy_intp{sizeof(double)});
  it->steps[column] = 0;
  it->row_steps[column] = sizeof(double);
  return full;
}

// Runs the loop as NumPy's ufunc machinery would; returns the floating-point
// flags set afterwards, which NumPy checks to warn or raise: those the loop
// raised, and any that other code left set before it.
int flags_after(const Loop& loop, char* const* start, const Iteration& it) {
  char* row[3];
  std::copy_n(start, 3, row);
  for (npy_intp i = 0; i < it.rows; i++) {
    char* args[3];
    std::copy_n(row, 3, args);
    npy_intp count = it.count;
    loop.function(args, &count, it.steps, loop.data);
    for (int k = 0; k < 3; k++) row[k] += it.row_steps[k];
  }
  return float_errors_set();
}

// Whether no flag is set after the loop. With one, the general path runs the
// operation again, and NumPy, which clears the flags first, warns or raises;
// a flag left from before costs only that second run.
bool run_loop(const Loop& loop, char* const* start, const Iteration& it) {
  return flags_after(loop, start, it) == 0;
}

// A new float64 array for a result, in C order or Fortran order; empty,
// with an ordinary error cleared, when it cannot be made.
Ref new_array(int ndim, npy_intp* dims, bool fortran = false) {
  PyObject* kept = fortran ? nullptr : array_pool::take(ndim, dims);
  if (kept != nullptr)
    return Ref::steal(kept);
  Ref result = Ref::steal(PyArray_New(&PyArray_Type, ndim, dims, NPY_DOUBLE, nullptr, nullptr, 0,
                                      fortran ? NPY_ARRAY_F_CONTIGUOUS : 0, nullptr));
  if (!result)
    clear_ordinary_error();
  return result;
}

Ref new_array_like(PyArrayObject* shape, bool fortran) {
  return new_array(PyArray_NDIM(shape), PyArray_DIMS(shape), fortran);
}

char* data(const Ref& array) { return data(reinterpret_cast<PyArrayObject*>(array.ptr())); }

PyObject* unary(const Loop& loop, PyObject* operand) {
  PyArrayObject* array = elementwise_array(operand);
  if (!loop || array == nullptr)
    return nullptr;
  Ref result = new_array_like(array, !PyArray_IS_C_CONTIGUOUS(array));
  if (!result)
    return nullptr;
  char* args[] = {data(array), data(result), nullptr};
  Iteration it{.count = element_count(array), .steps = {sizeof(double), sizeof(double)}};
  return run_loop(loop, args, it) ? result.release() : nullptr;
}

PyObject* binary_loop(const Loop& loop, PyObject* left, PyObject* right) {
  Operand a, b;
  Iteration it;
  if (!loop || !operand(left, &a) || !operand(right, &b))
    return nullptr;
  PyArrayObject* shape = iteration(a, b, &it);
  Ref result = shape ? new_array_like(shape, it.fortran) : Ref();
  if (!result)
    return nullptr;
  char* args[] = {a.pointer(), b.pointer(), data(result)};
  return run_loop(loop, args, it) ? result.release() : nullptr;
}

Ufunc ufunc_of(Operator op) {
  switch (op) {
    case Operator::add:
      return Ufunc::add;
    case Operator::subtract:
      return Ufunc::subtract;
    case Operator::multiply:
      return Ufunc::multiply;
    case Operator::divide:
      break;
  }
  return Ufunc::divide;
}

const Loop& loop_of(Operator op) { return genuine.loop(ufunc_of(op)); }

// Room for a loop's results before they replace an operand's values: on the
// stack for small sizes, else on the heap, freed with it on every path. By
// malloc, as new[] would need a newer C++ runtime than the wheel asks for.
class Scratch {
 public:
  explicit Scratch(npy_intp count)
      : heap_(
            count > on_stack ? static_cast<double*>(std::malloc(count * sizeof(double))) : nullptr,
            &std::free),
        values_(count > on_stack ? heap_.get() : stack_) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  explicit operator bool() const { return values_ != nullptr; }  // false: no memory
  char* data() const { return reinterpret_cast<char*>(values_); }

 private:
  static constexpr npy_intp on_stack = 1024;
  double stack_[on_stack];
  std::unique_ptr<double, decltype(&std::free)> heap_;
  double* values_;
};

// Whether the data of two float64 arrays overlap.
bool shares_memory(PyArrayObject* a, PyArrayObject* b) {
  char *a_start = data(a), *b_start = data(b);
  npy_intp a_bytes = element_count(a) * npy_intp{sizeof(double)};
  npy_intp b_bytes = element_count(b) * npy_intp{sizeof(double)};
  return a_start < b_start + b_bytes && b_start < a_start + a_bytes;
}

// Whether a loop may write in place, its flags reported afterwards: tiny
// results stay as IEEE arithmetic makes them (x86's flush-to-zero and
// denormals-are-zero modes would let a sum raise an underflow, which
// flag_raisers does not list). Then any flag left from before, not this
// loop's to report, is cleared; one read of MXCSR serves both.
bool ready_to_write_in_place() {
#if defined(__x86_64__)
  constexpr unsigned flush_to_zero = 0x8000, denormals_are_zero = 0x40;
  unsigned status = _mm_getcsr();
  if (status & (flush_to_zero | denormals_are_zero))
    return false;
  if (!genuine.loops_keep_to_sse)
    clear_float_errors();
  else if (status & float_errors)
    std::feclearexcept(float_errors);
  return true;
#else
  return false;
#endif
}

// NumPy's own report of flags that an operation's loop raised: its ufunc run
// on operands that raise exactly those flags, under the caller's errstate, so
// that it warns, raises, calls or logs as it would have. False, with the
// exception set, when the report raised.
bool reported_by_numpy(Operator op, int flags) {
  Ufunc ufunc = ufunc_of(op);
  double left[4], right[4];
  npy_intp count = 0;
  for (const FlagRaiser& raiser : flag_raisers(ufunc))
    if (flags & raiser.flag) {
      left[count] = raiser.left;
      right[count++] = raiser.right;
    }
  Ref a = Ref::steal(PyArray_SimpleNew(1, &count, NPY_DOUBLE));
  Ref b = a ? Ref::steal(PyArray_SimpleNew(1, &count, NPY_DOUBLE)) : Ref();
  if (!b)
    return false;
  std::copy_n(left, count, reinterpret_cast<double*>(data(a)));
  std::copy_n(right, count, reinterpret_cast<double*>(data(b)));
  PyObject* operands[] = {a.ptr(), b.ptr()};
  return bool(Ref::steal(PyObject_Vectorcall(genuine[ufunc], operands, 2, nullptr)));
}

// target op= other, the loop run as NumPy runs it for `target op other`,
// when the result has the target's shape: the target (a new reference), or
// nullptr for the general path, or nullptr with the exception NumPy's report
// of a flag raised.
PyObject* replaced_by_result(Operator op, PyArrayObject* target, PyObject* other) {
  const Loop& loop = loop_of(op);
  Operand a{.array = target}, b;
  Iteration it;
  if (!loop || !operand(other, &b) || iteration(a, b, &it) != target ||
      it.fortran == PyArray_IS_C_CONTIGUOUS(target))
    return nullptr;
  auto* result = reinterpret_cast<PyObject*>(target);
  if (genuine.raises_flags_as_listed && (b.array == nullptr || !shares_memory(target, b.array)) &&
      ready_to_write_in_place()) {
    // As NumPy does: every result written into the target, then the flags
    // reported.
    char* args[] = {data(target), b.pointer(), data(target)};
    int flags = flags_after(loop, args, it);
    return flags == 0 || reported_by_numpy(op, flags) ? Py_NewRef(result) : nullptr;
  }
  // Into scratch first, so that after a flag the general path finds the
  // target as it was; an operand that overlaps the target is then read
  // whole before any element is written.
  npy_intp count = element_count(target);
  Scratch results(count);
  char* args[] = {data(target), b.pointer(), results.data()};
  if (!results || !run_loop(loop, args, it))
    return nullptr;
  std::memcpy(data(target), results.data(), count * sizeof(double));
  return Py_NewRef(result);
}

// --- Reductions by the loop.

// NumPy 2.1 reduces a longer run in pieces of its buffer's size; later
// versions in one call. Up to this, both make one.
constexpr npy_intp reduced_at_most = 8192;

// --- Matrix products by the loop.

// An exact float64 vector or matrix with no axis of zero, aligned, of any
// strides.
PyArrayObject* plain_factor(PyObject* object) {
  if (!PyArray_CheckExact(object))
    return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  int ndim = PyArray_NDIM(array);
  return PyArray_DESCR(array) == genuine.float64 && (ndim == 1 || ndim == 2) &&
                 element_count(array) > 0 && PyArray_ISALIGNED(array)
             ? array
             : nullptr;
}

// np.dot(a, x) that matmul's loop computes as the C API's product does,
// both reaching BLAS's gemv with the same arguments: a C- or Fortran-ordered
// matrix of at least 2 x 2 by a contiguous vector (a 1 x 1 matrix NumPy's dot
// multiplies as a scalar, which loses the sign of a zero).
bool is_matrix_by_vector(PyArrayObject* a, PyArrayObject* x) {
  return PyArray_NDIM(a) == 2 && PyArray_NDIM(x) == 1 && PyArray_DIM(a, 0) >= 2 &&
         PyArray_DIM(a, 1) >= 2 && (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) &&
         PyArray_IS_C_CONTIGUOUS(x);
}

// --- NumPy's functions.

// Values whose sum or maximum raises no floating-point flag, so that the
// reduction can warn about nothing.
bool benign_summands(PyArrayObject* array) {
  const double* values = reinterpret_cast<const double*>(PyArray_DATA(array));
  return std::all_of(values, values + element_count(array),
                     [](double value) { return std::fabs(value) < largest_summand; });
}

// The arguments of a reduction call: the array (the instance, or the first
// positional argument), then `axis` by position or keyword and `keepdims`
// by keyword, nothing else.
struct ReductionArguments {
  PyObject* array = nullptr;
  PyObject* axis = Py_None;
  PyObject* keepdims = nullptr;
};

bool reduction_arguments(PyObject* self, Args args, PyObject* kwnames, ReductionArguments* bound) {
  Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Py_ssize_t positional = static_cast<Py_ssize_t>(args.size()) - keywords;
  const Handle* values = args.begin();
  Py_ssize_t first = 0;
  if (self == nullptr) {
    if (positional < 1)
      return false;
    self = values[first++].ptr();
  }
  bound->array = self;
  if (positional - first > 1)
    return false;
  if (positional - first == 1)
    bound->axis = values[first].ptr();
  for (Py_ssize_t k = 0; k < keywords; k++) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = values[positional + k].ptr();
    if (key == "axis"_n.object && positional - first == 0)
      bound->axis = value;
    else if (key == "keepdims"_n.object && (value == Py_True || value == Py_False))
      bound->keepdims = value;
    else
      return false;
  }
  PyArrayObject* array = plain_array(bound->array);
  return array != nullptr && benign_summands(array);
}

// The one axis that `axis` (an int, or None for a 1-d array) names, or -1
// for anything else.
int single_axis(PyObject* axis, int ndim) {
  if (axis == Py_None)
    return ndim == 1 ? 0 : -1;
  if (!PyLong_CheckExact(axis) || ndim > 2)
    return -1;
  int overflow = 0;
  long index = PyLong_AsLongAndOverflow(axis, &overflow);
  if (overflow != 0 || index < -ndim || index >= ndim)
    return -1;
  return static_cast<int>(index < 0 ? index + ndim : index);
}

// ufunc.reduce(array, axis, None, None[, keepdims]), as NumPy's reductions
// call it for an exact ndarray.
PyObject* reduction(Ufunc which, const Wrapper& wrapper, PyObject* self, Args args,
                    PyObject* kwnames) {
  ReductionArguments bound;
  if (!wrapper || !reduction_arguments(self, args, kwnames, &bound) || !wrapper.intact())
    return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(bound.array);
  int axis = single_axis(bound.axis, PyArray_NDIM(array));
  if (genuine.reduces(which) && axis >= 0)
    return reduced_by_loop(genuine.loop(which), which == Ufunc::add, array, axis,
                           bound.keepdims == Py_True);
  PyObject* ufunc = genuine[which];
  PyObject* call[] = {ufunc, bound.array, bound.axis, Py_None, Py_None, bound.keepdims};
  PyObject* result = PyObject_Vectorcall(genuine.reduce, call, bound.keepdims ? 6 : 4, nullptr);
  if (result == nullptr)
    clear_ordinary_error();
  return result;
}

// A view of a contiguous array as an (n, 1) column or a (1, n) row with
// the strides `[:, None]` and `[None, :]` give; NumPy's iteration order,
// and with it which NaN a product of two NaNs keeps, depends on them.
Ref broadcast_view(PyArrayObject* array, int axis) {
  npy_intp dims[] = {1, 1};
  npy_intp strides[] = {0, 0};
  dims[axis] = element_count(array);
  strides[axis] = sizeof(double);
  Py_INCREF(genuine.float64);  // stolen
  Ref view = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, genuine.float64, 2, dims, strides,
                                             PyArray_DATA(array), 0, nullptr));
  if (view && PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.ptr()),
                                    Py_NewRef(reinterpret_cast<PyObject*>(array))) < 0)
    view = Ref();
  return view;
}

// The smallest nonzero and the largest magnitude, or false for a value
// that is not finite or is subnormal.
bool magnitudes(PyArrayObject* array, double* smallest, double* largest) {
  const double* values = reinterpret_cast<const double*>(PyArray_DATA(array));
  *smallest = std::numeric_limits<double>::infinity();
  *largest = 0;
  for (npy_intp i = 0; i < element_count(array); i++) {
    double magnitude = std::fabs(values[i]);
    if (!std::isfinite(magnitude) || (magnitude != 0 && !std::isnormal(magnitude)))
      return false;
    if (magnitude != 0)
      *smallest = std::min(*smallest, magnitude);
    *largest = std::max(*largest, magnitude);
  }
  return true;
}

// Factors whose every product is zero or a normal float: the multiplication
// called below can then warn about nothing.
bool benign_factors(PyArrayObject* a, PyArrayObject* b) {
  double a_small, a_large, b_small, b_large;
  return magnitudes(a, &a_small, &a_large) && magnitudes(b, &b_small, &b_large) &&
         a_large * b_large < largest_summand && a_small * b_small > 1 / largest_summand;
}

// np.outer(a, b) of at most most_elements products, where NaNs cannot meet:
// multiply's loop on a.ravel()[:, None] and b.ravel()[None, :], one call
// per row with a's element repeated (step 0); one call down the column when
// b has a single element. A flag sends the call to the general path, which
// warns from NumPy's code.
PyObject* outer_by_loop(PyArrayObject* a, PyArrayObject* b) {
  npy_intp dims[] = {element_count(a), element_count(b)};
  Ref product = new_array(2, dims);
  if (!product)
    return nullptr;
  constexpr npy_intp step = sizeof(double);
  Iteration it = dims[1] == 1 ? Iteration{.count = dims[0], .steps = {step, 0, step}}
                              : Iteration{.rows = dims[0],
                                          .count = dims[1],
                                          .steps = {0, step, step},
                                          .row_steps = {step, 0, dims[1] * step}};
  char* args[] = {data(a), data(b), data(product)};
  return run_loop(genuine.loop(Ufunc::multiply), args, it) ? product.release() : nullptr;
}

// np.outer(a, b): multiply(a.ravel()[:, None], b.ravel()[None, :]). A larger
// product is the very call NumPy's wrapper makes, so it may be of any size:
// NumPy releases the GIL for a long one as it would for the interpreter.
PyObject* outer(PyObject* left, PyObject* right) {
  PyArrayObject* a = plain_array(left);
  PyArrayObject* b = plain_array(right);
  if (a == nullptr || b == nullptr || !genuine.outer.intact())
    return nullptr;
  if (genuine.loop(Ufunc::multiply) && element_count(a) * element_count(b) <= most_elements)
    return nans_may_meet(a, b) ? nullptr : outer_by_loop(a, b);
  if (!benign_factors(a, b))
    return nullptr;
  Ref column = broadcast_view(a, 0);
  Ref row = column ? broadcast_view(b, 1) : Ref();
  PyObject* args[] = {column.ptr(), row.ptr()};
  PyObject* product =
      row ? PyObject_Vectorcall(genuine[Ufunc::multiply], args, 2, nullptr) : nullptr;
  if (product == nullptr)
    clear_ordinary_error();
  return product;
}

// np.dot(a, b): what NumPy's dot calls once its arguments are parsed. An
// error is NumPy's own and passed on as it is: NumPy 2.5 reports a
// floating-point error itself (warns, prints, logs or calls np.seterrcall's
// callback) before it raises, and must not be made to report it twice.
PyObject* dot(PyObject* left, PyObject* right) {
  if (!PyArray_CheckExact(left) || !PyArray_CheckExact(right) ||
      PyArray_DESCR(reinterpret_cast<PyArrayObject*>(left)) != genuine.float64 ||
      PyArray_DESCR(reinterpret_cast<PyArrayObject*>(right)) != genuine.float64)
    return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(left);
  auto* b = reinterpret_cast<PyArrayObject*>(right);
  if (genuine.dots_by_loop && PyArray_ISALIGNED(a) && PyArray_ISALIGNED(b) &&
      is_matrix_by_vector(a, b)) {
    PyObject* product = matmul_by_loop(genuine.matmul_loop, a, b);
    if (product != nullptr || PyErr_Occurred())
      return product;  // a MemoryError is raised at once
  }  // else NumPy's product, which reports a flag itself
  PyObject* product = PyArray_MatrixProduct2(left, right, nullptr);
  return product ? PyArray_Return(reinterpret_cast<PyArrayObject*>(product)) : nullptr;
}

// ufunc(x) or ufunc(a, b) with the operands alone, by position.
PyObject* ufunc_call(const Loop& loop, PyObject* self, Args args, PyObject* kwnames) {
  if (self != nullptr || kwnames != nullptr)
    return nullptr;
  const Handle* values = args.begin();
  if (args.size() == 1)
    return unary(loop, values[0].ptr());
  return args.size() == 2 ? binary_loop(loop, values[0].ptr(), values[1].ptr()) : nullptr;
}

}  // namespace

// An error raised by a fast call that the general path, which runs next,
// meets again and raises with NumPy's own traceback: cleared. Anything else
// (KeyboardInterrupt, MemoryError, SystemExit) did not come from these
// operands and must not be lost: it stays set, to be raised at once.
bool clear_ordinary_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
    return false;
  PyErr_Clear();
  return true;
}

// ufunc.reduce(array, axis, keepdims=keepdims) over one axis of an exact
// float64 array of one or two axes, by the ufunc's loop called as NumPy's
// reduce calls it: add starts from its identity, 0.0, and takes every
// element; maximum, which has none, starts from the first and takes the
// rest. Along the last axis one call per row reduces that row (add sums
// pairwise inside it); along the first of two, one call per row adds it
// into the whole result. A 1-d operand without keepdims gives a NumPy
// scalar, as the ufunc does. Proven at capture against the ufunc itself.
PyObject* reduced_by_loop(const Loop& loop, bool from_identity, PyArrayObject* array, int axis,
                          bool keepdims) {
  int ndim = PyArray_NDIM(array);
  if (ndim != 1 && ndim != 2)
    return nullptr;
  npy_intp dims[2] = {};
  std::copy_n(PyArray_DIMS(array), ndim, dims);
  npy_intp rows = ndim == 2 ? dims[0] : 1;
  npy_intp columns = dims[ndim - 1];
  // A single column reduces as the vector it is, in one call: NumPy drops
  // the axis of one.
  bool along_rows = axis == ndim - 1 || columns == 1;
  if (ndim == 2 && axis == 0 && columns == 1)
    std::swap(rows, columns);
  if (along_rows && columns > reduced_at_most)
    return nullptr;
  int result_ndim = keepdims ? ndim : ndim - 1;
  if (keepdims)
    dims[axis] = 1;
  else
    std::copy(dims + axis + 1, dims + ndim, dims + axis);
  Ref result = new_array(result_ndim, dims);
  if (!result)
    return nullptr;
  auto* values = reinterpret_cast<const double*>(PyArray_DATA(array));
  auto* out = reinterpret_cast<double*>(data(result));
  constexpr npy_intp step = sizeof(double);
  npy_intp skip = from_identity ? 0 : 1;
  Iteration it;
  char* args[3];
  if (along_rows) {
    for (npy_intp row = 0; row < rows; row++)
      out[row] = from_identity ? 0.0 : values[row * columns];
    it = {.rows = rows,
          .count = columns - skip,
          .steps = {0, step, 0},
          .row_steps = {step, columns * step, step}};
    args[1] = data(array) + skip * step;
  } else {
    for (npy_intp column = 0; column < columns; column++)
      out[column] = from_identity ? 0.0 : values[column];
    it = {.rows = rows - skip,
          .count = columns,
          .steps = {step, step, step},
          .row_steps = {0, columns * step, 0}};
    args[1] = data(array) + skip * columns * step;
  }
  args[0] = args[2] = reinterpret_cast<char*>(out);
  if (!run_loop(loop, args, it))
    return nullptr;
  return PyArray_Return(reinterpret_cast<PyArrayObject*>(result.release()));
}

// a @ b of a vector or matrix by a vector or matrix, not two vectors:
// matmul's loop called as NumPy's gufunc machinery calls it for operands
// without broadcast axes, once, with the operands' own strides; the axis a
// vector lacks counts as one of length 1 and stride 0, in the result too.
// Into a new C-contiguous array. Null for other shapes, for long work, and
// where the loop raises a flag.
PyObject* matmul_by_loop(const Loop& loop, PyArrayObject* a, PyArrayObject* b) {
  bool row = PyArray_NDIM(a) == 1, column = PyArray_NDIM(b) == 1;
  if (!loop || (row && column))
    return nullptr;
  npy_intp m = row ? 1 : PyArray_DIM(a, 0);
  npy_intp n = PyArray_DIM(a, PyArray_NDIM(a) - 1);
  npy_intp p = column ? 1 : PyArray_DIM(b, 1);
  if (PyArray_DIM(b, 0) != n || m * p > most_elements || m * n * p > most_products)
    return nullptr;
  npy_intp dims[2];
  int ndim = 0;
  if (!row)
    dims[ndim++] = m;
  if (!column)
    dims[ndim++] = p;
  Ref result = new_array(ndim, dims);
  if (!result)
    return nullptr;
  npy_intp dimensions[] = {1, m, n, p};
  constexpr npy_intp step = sizeof(double);
  npy_intp steps[] = {0,
                      0,
                      0,
                      row ? 0 : PyArray_STRIDE(a, 0),
                      PyArray_STRIDE(a, PyArray_NDIM(a) - 1),
                      PyArray_STRIDE(b, 0),
                      column ? 0 : PyArray_STRIDE(b, 1),
                      row      ? 0
                      : column ? step
                               : p * step,
                      column ? 0 : step};
  char* args[] = {data(a), data(b), data(result)};
  loop.function(args, dimensions, steps, loop.data);
  return float_errors_set() ? nullptr : result.release();  // as run_loop
}

PyObject* call(PyObject* callable, PyObject* self, Args args, PyObject* kwnames) {
  if (!ready())
    return nullptr;
  const Genuine& g = genuine;
  for (const Genuine::Captured& each : g.ufuncs)
    if (callable == each.object)
      return ufunc_call(each.loop, self, args, kwnames);
  if (callable != g.dot && callable != g.max.callable && callable != g.sum.callable &&
      callable != g.outer.callable && callable != g.ndarray_sum.callable)
    return nullptr;
  if (callable == g.ndarray_sum.callable)
    return self ? reduction(Ufunc::add, g.ndarray_sum, self, args, kwnames) : nullptr;
  if (callable == g.max.callable)
    return reduction(Ufunc::maximum, g.max, self, args, kwnames);
  if (callable == g.sum.callable)
    return reduction(Ufunc::add, g.sum, self, args, kwnames);
  if (self != nullptr || kwnames != nullptr)
    return nullptr;
  const Handle* values = args.begin();
  if (args.size() != 2)
    return nullptr;
  if (callable == g.outer.callable)
    return outer(values[0].ptr(), values[1].ptr());
  return dot(values[0].ptr(), values[1].ptr());
}

PyObject* binary(Operator op, PyObject* left, PyObject* right) {
  return ready() ? binary_loop(loop_of(op), left, right) : nullptr;
}

PyObject* negative(PyObject* operand) {
  return ready() ? unary(genuine.loop(Ufunc::negative), operand) : nullptr;
}

PyObject* in_place(Operator op, PyObject* target, PyObject* other) {
  if (!ready())
    return nullptr;
  PyArrayObject* array = plain_array(target);
  if (array == nullptr || !PyArray_ISWRITEABLE(array))
    return nullptr;
  return replaced_by_result(op, array, other);
}

// For an exact float64 array, `** 2` is NumPy's square (its fast scalar
// power); an int exponent of 2 is the one taken here.
PyObject* matmul(PyObject* left, PyObject* right) {
  if (!ready())
    return nullptr;
  PyArrayObject* a = plain_factor(left);
  PyArrayObject* b = a ? plain_factor(right) : nullptr;
  return b ? matmul_by_loop(genuine.matmul_loop, a, b) : nullptr;
}

PyObject* squared(PyObject* base, PyObject* exponent) {
  if (!ready() || !PyLong_CheckExact(exponent))
    return nullptr;
  int overflow = 0;
  return PyLong_AsLongAndOverflow(exponent, &overflow) == 2
             ? unary(genuine.loop(Ufunc::square), base)
             : nullptr;
}

// Nothing but the caller can see the temporary: one reference, no weak
// one, and data of its own that no other array shares.
PyObject* into_temporary(Operator op, PyObject* temporary, PyObject* other) {
  if (!ready() || Py_REFCNT(temporary) != 1)
    return nullptr;
  PyArrayObject* array = elementwise_array(temporary);
  if (array == nullptr || !PyArray_CHKFLAGS(array, NPY_ARRAY_OWNDATA) ||
      !PyArray_ISWRITEABLE(array) || PyArray_CHKFLAGS(array, NPY_ARRAY_WRITEBACKIFCOPY) ||
      reinterpret_cast<PyArrayObject_fields*>(array)->weakreflist != nullptr ||
      !(standard_strides(array) || fortran_only(array)))
    return nullptr;
  return replaced_by_result(op, array, other);
}

PyObject* negate_into(PyObject* temporary) {
  PyObject* args[] = {temporary, temporary};
  return PyObject_Vectorcall(genuine[Ufunc::negative], args, 2, nullptr);
}

}  // namespace velmora::numpy_calls