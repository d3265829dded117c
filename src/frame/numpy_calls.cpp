// NumPy's own functions and small-array arithmetic through NumPy's lower
// entry points. `np.max(x, axis=-1, keepdims=True)` runs NumPy's Python
// wrappers before `np.maximum.reduce(x, -1, None, None, True)`, and `a + b`
// on eight elements spends most of its time resolving types before a loop
// of a few nanoseconds. Where the objects are NumPy's own and the operands
// exact float64 arrays, the same loop or reduction is called directly.
// This file alone holds NumPy's C API tables and imports them.
#include "numpy_calls.hpp"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fast_paths.hpp"
#include "numpy_api.hpp"

namespace velmora::numpy_calls {

namespace {

// NumPy releases the GIL around loops longer than this; such sizes are left
// to it, and their call overhead matters little anyway.
constexpr npy_intp most_elements = 500;

// The flags NumPy checks after a loop to warn or raise per np.errstate.
constexpr int float_errors = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// Sums of fewer than most_elements values below this cannot overflow, nor
// products of two factors whose product is below it.
constexpr double largest_summand = 1e300;

struct Loop {
  PyUFuncGenericFunction function = nullptr;
  void* data = nullptr;
};

// dict[key] is value: one name a NumPy function reads when it runs.
struct Binding {
  PyObject* dict;
  PyObject* key;
  PyObject* value;
  bool holds() const {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr)
      PyErr_Clear();
    return found == value;
  }
};

// A NumPy function written in Python, as captured: its code, defaults and
// the globals it reads unchanged.
struct PythonFunction {
  PyObject* function = nullptr;
  PyObject* code = nullptr;
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;
  bool unchanged() const {
    return PyFunction_GET_CODE(function) == code && PyFunction_GET_DEFAULTS(function) == defaults &&
           PyFunction_GET_KW_DEFAULTS(function) == kwdefaults;
  }
};

// np.max, np.sum or np.outer: the dispatcher NumPy exports and what its
// implementation depends on.
struct Wrapper {
  PyObject* dispatcher = nullptr;
  std::vector<PythonFunction> functions;
  std::vector<Binding> bindings;
  bool intact() const {
    for (const PythonFunction& each : functions)
      if (!each.unchanged())
        return false;
    for (const Binding& each : bindings)
      if (!each.holds())
        return false;
    return true;
  }
};

// NumPy's own objects, taken from its modules when its C API is imported.
struct Genuine {
  bool captured = false;
  PyArray_Descr* float64 = nullptr;
  PyObject* add = nullptr;
  PyObject* multiply = nullptr;
  PyObject* negative = nullptr;
  PyObject* exp = nullptr;
  PyObject* log = nullptr;
  PyObject* maximum = nullptr;
  Loop add_loop, subtract_loop, multiply_loop, divide_loop, negative_loop, exp_loop, log_loop;
  PyObject* reduce = nullptr;       // ufunc.reduce
  PyObject* ndarray_sum = nullptr;  // ndarray.sum
  PyObject* dot = nullptr;          // np.dot: PyArray_MatrixProduct2
  Wrapper max, sum, outer;
} genuine;

// --- Capture. Everything taken is kept for the life of the process.

PyObject* kept(PyObject* object) {
  if (object == nullptr)
    raise_pending();
  return object;
}

PyObject* attribute(PyObject* object, const char* name) {
  return kept(PyObject_GetAttrString(object, name));
}

PyObject* module_dict(PyObject* module) { return PyModule_GetDict(module); }

PyObject* ufunc(PyObject* umath, const char* name) {
  PyObject* found = attribute(umath, name);
  if (!PyObject_TypeCheck(found, &PyUFunc_Type)) {
    PyErr_SetString(PyExc_TypeError, "not a ufunc");
    raise_pending();
  }
  return found;
}

// The float64 loop that NumPy's type resolution picks: the first listed.
Loop float64_loop(PyObject* object) {
  auto* ufunc = reinterpret_cast<PyUFuncObject*>(object);
  for (int i = 0; i < ufunc->ntypes; i++) {
    const char* types = ufunc->types + i * ufunc->nargs;
    if (std::all_of(types, types + ufunc->nargs, [](char type) { return type == NPY_DOUBLE; }))
      return {ufunc->functions[i], ufunc->data[i]};
  }
  PyErr_SetString(PyExc_TypeError, "no float64 loop");
  raise_pending();
}

PythonFunction python_function(PyObject* function) {
  if (!PyFunction_Check(function)) {
    PyErr_SetString(PyExc_TypeError, "not a Python function");
    raise_pending();
  }
  return {function, PyFunction_GET_CODE(function), PyFunction_GET_DEFAULTS(function),
          PyFunction_GET_KW_DEFAULTS(function)};
}

Binding binding(PyObject* dict, const char* key, PyObject* value) {
  return {dict, kept(PyUnicode_InternFromString(key)), value};
}

// np.<name>, a dispatcher whose implementation is `module.<name>`.
Wrapper wrapper(PyObject* module, const char* name) {
  Wrapper result;
  result.dispatcher = attribute(module, name);
  result.functions.push_back(python_function(attribute(result.dispatcher, "_implementation")));
  return result;
}

// By the import machinery itself, as the module's own imports are: a
// replaced builtins.__import__ is not consulted.
PyObject* imported(const char* name) {
  Ref package = Ref::steal(kept(PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0)));
  Ref dotted = Ref::steal(kept(PyUnicode_FromString(name)));
  return kept(PyImport_GetModule(dotted.ptr()));  // the module itself, not its package
}

void* capsule_pointer(PyObject* module, const char* name) {
  Ref capsule = Ref::steal(attribute(module, name));
  void* pointer = PyCapsule_IsValid(capsule.ptr(), nullptr)
                      ? PyCapsule_GetPointer(capsule.ptr(), nullptr)
                      : nullptr;
  if (pointer == nullptr) {
    PyErr_SetString(PyExc_ImportError, "NumPy's C API is missing");
    raise_pending();
  }
  return pointer;
}

// What NumPy's import_array and import_umath do, with the module imported
// as above.
void import_c_api(PyObject* umath) {
  PyArray_API = static_cast<void**>(capsule_pointer(umath, "_ARRAY_API"));
  PyUFunc_API = static_cast<void**>(capsule_pointer(umath, "_UFUNC_API"));
  if (NPY_VERSION < PyArray_GetNDArrayCVersion() ||
      NPY_FEATURE_VERSION > PyArray_GetNDArrayCFeatureVersion()) {
    PyArray_API = nullptr;
    PyErr_SetString(PyExc_ImportError, "NumPy's C API is of another version");
    raise_pending();
  }
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
}

void capture_all() {
  PyObject* umath = imported("numpy._core._multiarray_umath");
  import_c_api(umath);
  Genuine found;
  found.float64 = PyArray_DescrFromType(NPY_DOUBLE);
  kept(reinterpret_cast<PyObject*>(found.float64));
  found.add = ufunc(umath, "add");
  found.multiply = ufunc(umath, "multiply");
  found.negative = ufunc(umath, "negative");
  found.exp = ufunc(umath, "exp");
  found.log = ufunc(umath, "log");
  found.maximum = ufunc(umath, "maximum");
  found.add_loop = float64_loop(found.add);
  found.subtract_loop = float64_loop(ufunc(umath, "subtract"));
  found.multiply_loop = float64_loop(found.multiply);
  found.divide_loop = float64_loop(ufunc(umath, "divide"));
  found.negative_loop = float64_loop(found.negative);
  found.exp_loop = float64_loop(found.exp);
  found.log_loop = float64_loop(found.log);
  found.reduce = attribute(reinterpret_cast<PyObject*>(&PyUFunc_Type), "reduce");
  found.ndarray_sum = attribute(reinterpret_cast<PyObject*>(&PyArray_Type), "sum");

  PyObject* numpy = imported("numpy");
  PyObject* multiarray = imported("numpy._core.multiarray");
  PyObject* fromnumeric = imported("numpy._core.fromnumeric");
  PyObject* numeric = imported("numpy._core.numeric");
  PyObject* numpy_dict = module_dict(numpy);
  PyObject* fromnumeric_dict = module_dict(fromnumeric);
  PyObject* numeric_dict = module_dict(numeric);
  found.dot = attribute(multiarray, "dot");

  // What _wrapreduction reads for an exact ndarray.
  PyObject* wrapreduction = attribute(fromnumeric, "_wrapreduction");
  std::vector<Binding> reduction_bindings = {
      binding(fromnumeric_dict, "np", numpy),
      binding(fromnumeric_dict, "mu", multiarray),
      binding(fromnumeric_dict, "_wrapreduction", wrapreduction),
      binding(module_dict(multiarray), "ndarray", reinterpret_cast<PyObject*>(&PyArray_Type)),
      binding(numpy_dict, "_NoValue", attribute(numpy, "_NoValue")),
  };
  found.max = wrapper(fromnumeric, "max");
  found.max.bindings = reduction_bindings;
  found.max.bindings.push_back(binding(numpy_dict, "maximum", found.maximum));
  found.sum = wrapper(fromnumeric, "sum");
  found.sum.bindings = reduction_bindings;
  found.sum.bindings.push_back(binding(numpy_dict, "add", found.add));
  found.sum.bindings.push_back(
      binding(fromnumeric_dict, "_gentype", attribute(fromnumeric, "_gentype")));
  for (Wrapper* each : {&found.max, &found.sum})
    each->functions.push_back(python_function(wrapreduction));

  found.outer = wrapper(numeric, "outer");
  found.outer.bindings = {
      binding(numeric_dict, "asarray", attribute(multiarray, "asarray")),
      binding(numeric_dict, "multiply", found.multiply),
      binding(numeric_dict, "newaxis", Py_None),
  };
  found.captured = true;
  genuine = std::move(found);
}

// --- Operands.

// An exact float64 array that NumPy's loops take as it is: aligned, native
// byte order, C-contiguous, 1 to most_elements elements.
PyArrayObject* plain_array(PyObject* object) {
  if (!PyArray_CheckExact(object))
    return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_DESCR(array) != genuine.float64 || PyArray_NDIM(array) == 0 ||
      !PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISALIGNED(array))
    return nullptr;
  npy_intp size = PyArray_SIZE(array);
  return size >= 1 && size <= most_elements ? array : nullptr;
}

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

bool same_shape(PyArrayObject* a, PyArrayObject* b) {
  return PyArray_NDIM(a) == PyArray_NDIM(b) &&
         PyArray_CompareLists(PyArray_DIMS(a), PyArray_DIMS(b), PyArray_NDIM(a));
}

char* data(PyArrayObject* array) { return static_cast<char*>(PyArray_DATA(array)); }

// One operand of a loop: an array's data, or a scalar repeated (stride 0).
struct Operand {
  PyArrayObject* array = nullptr;
  double value = 0;
  char* pointer() { return array ? data(array) : reinterpret_cast<char*>(&value); }
  npy_intp stride() const { return array ? sizeof(double) : 0; }
};

bool operand(PyObject* object, Operand* result) {
  result->array = plain_array(object);
  return result->array != nullptr || scalar_value(object, &result->value);
}

// Runs the loop as NumPy's ufunc machinery would; false when it raised a
// floating-point flag, for which NumPy may warn or raise: then the general
// path runs the operation again and does so.
bool run_loop(const Loop& loop, char** args, npy_intp count, const npy_intp* steps) {
  std::feclearexcept(float_errors);
  loop.function(args, &count, steps, loop.data);
  return !std::fetestexcept(float_errors);
}

Ref new_array_like(PyArrayObject* shape) {
  Ref result = Ref::steal(PyArray_SimpleNew(PyArray_NDIM(shape), PyArray_DIMS(shape), NPY_DOUBLE));
  if (!result)
    PyErr_Clear();
  return result;
}

PyObject* unary(const Loop& loop, PyObject* operand) {
  PyArrayObject* array = plain_array(operand);
  if (array == nullptr)
    return nullptr;
  Ref result = new_array_like(array);
  if (!result)
    return nullptr;
  char* args[] = {data(array), data(reinterpret_cast<PyArrayObject*>(result.ptr()))};
  npy_intp steps[] = {sizeof(double), sizeof(double)};
  return run_loop(loop, args, PyArray_SIZE(array), steps) ? result.release() : nullptr;
}

PyObject* binary_loop(const Loop& loop, PyObject* left, PyObject* right) {
  Operand a, b;
  if (!operand(left, &a) || !operand(right, &b))
    return nullptr;
  PyArrayObject* shape = a.array ? a.array : b.array;
  if (shape == nullptr || (a.array && b.array && !same_shape(a.array, b.array)))
    return nullptr;
  Ref result = new_array_like(shape);
  if (!result)
    return nullptr;
  char* args[] = {a.pointer(), b.pointer(), data(reinterpret_cast<PyArrayObject*>(result.ptr()))};
  npy_intp steps[] = {a.stride(), b.stride(), sizeof(double)};
  return run_loop(loop, args, PyArray_SIZE(shape), steps) ? result.release() : nullptr;
}

// --- NumPy's functions.

// Values whose sum or maximum raises no floating-point flag, so that the
// reduction can warn about nothing.
bool benign_summands(PyArrayObject* array) {
  const double* values = reinterpret_cast<const double*>(PyArray_DATA(array));
  return std::all_of(values, values + PyArray_SIZE(array),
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

// ufunc.reduce(array, axis, None, None[, keepdims]), as NumPy's reductions
// call it. An error is left for the general path to raise with NumPy's own
// traceback.
PyObject* reduce(PyObject* ufunc, const ReductionArguments& bound) {
  PyObject* args[] = {ufunc, bound.array, bound.axis, Py_None, Py_None, bound.keepdims};
  PyObject* result = PyObject_Vectorcall(genuine.reduce, args, bound.keepdims ? 6 : 4, nullptr);
  if (result == nullptr)
    PyErr_Clear();
  return result;
}

PyObject* reduction(PyObject* ufunc, const Wrapper* wrapper, PyObject* self, Args args,
                    PyObject* kwnames) {
  ReductionArguments bound;
  if (!reduction_arguments(self, args, kwnames, &bound) || (wrapper && !wrapper->intact()))
    return nullptr;
  return reduce(ufunc, bound);
}

// A view of a contiguous array as an (n, 1) column or a (1, n) row with
// the strides `[:, None]` and `[None, :]` give; NumPy's iteration order,
// and with it which NaN a product of two NaNs keeps, depends on them.
Ref broadcast_view(PyArrayObject* array, int axis) {
  npy_intp dims[] = {1, 1};
  npy_intp strides[] = {0, 0};
  dims[axis] = PyArray_SIZE(array);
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
  for (npy_intp i = 0; i < PyArray_SIZE(array); i++) {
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

// np.outer(a, b): multiply(a.ravel()[:, None], b.ravel()[None, :]).
PyObject* outer(PyObject* left, PyObject* right) {
  PyArrayObject* a = plain_array(left);
  PyArrayObject* b = plain_array(right);
  if (a == nullptr || b == nullptr || PyArray_SIZE(a) * PyArray_SIZE(b) > most_elements ||
      !benign_factors(a, b) || !genuine.outer.intact())
    return nullptr;
  Ref column = broadcast_view(a, 0);
  Ref row = column ? broadcast_view(b, 1) : Ref();
  PyObject* args[] = {column.ptr(), row.ptr()};
  PyObject* product = row ? PyObject_Vectorcall(genuine.multiply, args, 2, nullptr) : nullptr;
  if (product == nullptr)
    PyErr_Clear();
  return product;
}

// np.dot(a, b): what NumPy's dot calls once its arguments are parsed.
PyObject* dot(PyObject* left, PyObject* right) {
  if (!PyArray_CheckExact(left) || !PyArray_CheckExact(right) ||
      PyArray_DESCR(reinterpret_cast<PyArrayObject*>(left)) != genuine.float64 ||
      PyArray_DESCR(reinterpret_cast<PyArrayObject*>(right)) != genuine.float64)
    return nullptr;
  PyObject* product = PyArray_MatrixProduct2(left, right, nullptr);
  if (product == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return PyArray_Return(reinterpret_cast<PyArrayObject*>(product));
}

const Loop& loop_of(Operator op) {
  switch (op) {
    case Operator::add:
      return genuine.add_loop;
    case Operator::subtract:
      return genuine.subtract_loop;
    case Operator::multiply:
      return genuine.multiply_loop;
    case Operator::divide:
      break;
  }
  return genuine.divide_loop;
}

}  // namespace

bool ready() { return fast_paths() && genuine.captured; }

void capture() {
  if (genuine.captured || !fast_paths())
    return;
  try {
    capture_all();
  } catch (const Raised&) {
    PyErr_Clear();  // NumPy other than expected: the general path serves
  }
}

PyObject* call(PyObject* callable, PyObject* self, Args args, PyObject* kwnames) {
  if (!ready())
    return nullptr;
  const Genuine& g = genuine;
  if (callable != g.exp && callable != g.log && callable != g.multiply && callable != g.dot &&
      callable != g.max.dispatcher && callable != g.sum.dispatcher &&
      callable != g.outer.dispatcher && callable != g.ndarray_sum)
    return nullptr;
  if (callable == g.ndarray_sum)
    return self ? reduction(g.add, nullptr, self, args, kwnames) : nullptr;
  if (callable == g.max.dispatcher)
    return reduction(g.maximum, &g.max, self, args, kwnames);
  if (callable == g.sum.dispatcher)
    return reduction(g.add, &g.sum, self, args, kwnames);
  if (self != nullptr || kwnames != nullptr)
    return nullptr;
  const Handle* values = args.begin();
  if (args.size() == 1 && callable == g.exp)
    return unary(g.exp_loop, values[0].ptr());
  if (args.size() == 1 && callable == g.log)
    return unary(g.log_loop, values[0].ptr());
  if (args.size() != 2)
    return nullptr;
  if (callable == g.multiply)
    return binary_loop(g.multiply_loop, values[0].ptr(), values[1].ptr());
  if (callable == g.outer.dispatcher)
    return outer(values[0].ptr(), values[1].ptr());
  return dot(values[0].ptr(), values[1].ptr());
}

PyObject* binary(Operator op, PyObject* left, PyObject* right) {
  return ready() ? binary_loop(loop_of(op), left, right) : nullptr;
}

PyObject* negative(PyObject* operand) {
  return ready() ? unary(genuine.negative_loop, operand) : nullptr;
}

// Into a buffer first: when the loop raises a flag, the general path must
// find the target as it was.
PyObject* add_in_place(PyObject* target, PyObject* other) {
  if (!ready())
    return nullptr;
  PyArrayObject* array = plain_array(target);
  Operand addend;
  if (array == nullptr || !PyArray_ISWRITEABLE(array) || !operand(other, &addend))
    return nullptr;
  npy_intp count = PyArray_SIZE(array);
  std::size_t bytes = count * sizeof(double);
  if (addend.array != nullptr) {
    char* mine = data(array);
    char* theirs = data(addend.array);
    bool disjoint = theirs + bytes <= mine || mine + bytes <= theirs;
    if (!same_shape(array, addend.array) || !(disjoint || theirs == mine))
      return nullptr;
  }
  double sums[most_elements];
  char* args[] = {data(array), addend.pointer(), reinterpret_cast<char*>(sums)};
  npy_intp steps[] = {sizeof(double), addend.stride(), sizeof(double)};
  if (!run_loop(genuine.add_loop, args, count, steps))
    return nullptr;
  std::memcpy(data(array), sums, bytes);
  return Py_NewRef(target);
}

PyObject* negate_into(PyObject* temporary) {
  PyObject* args[] = {temporary, temporary};
  return PyObject_Vectorcall(genuine.negative, args, 2, nullptr);
}

}  // namespace velmora::numpy_calls
