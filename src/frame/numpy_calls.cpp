// NumPy's own functions and small-array arithmetic through NumPy's lower
// entry points. `np.max(x, axis=-1, keepdims=True)` runs NumPy's Python
// wrappers before `np.maximum.reduce(x, -1, None, None, True)`, and `a + b`
// on eight elements spends most of its time resolving types before a loop
// of a few nanoseconds. Where the objects are NumPy's own and the operands
// exact float64 arrays, the same loop or reduction is called directly.
// This file alone holds NumPy's C API tables and imports them.
#include "numpy_calls.hpp"

#include <marshal.h>

#include <bit>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fast_paths.hpp"
#include "numpy_api.hpp"

namespace velmora::numpy_calls {

namespace {

// The most elements a loop called directly takes (a 128 x 128 outer
// product). NumPy releases the GIL around loops of more than 500; a direct
// loop keeps it: the same loop on the same values, only no other thread runs
// meanwhile. Beyond this the call's own cost matters little.
constexpr npy_intp most_elements = 16384;

// The flags NumPy checks after a loop to warn or raise per np.errstate.
constexpr int float_errors = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// Sums of at most most_elements values below this cannot overflow: every
// partial sum, rounding included, stays below most_elements * 1e300 (about
// 1.6e304, four orders below the largest double). Nor can products of two
// factors whose product is below it.
constexpr double largest_summand = 1e300;
static_assert(most_elements * largest_summand < 1e-4 * std::numeric_limits<double>::max());

// A ufunc's float64 loop; empty when it failed its self-test.
struct Loop {
  PyUFuncGenericFunction function = nullptr;
  void* data = nullptr;
  explicit operator bool() const { return function != nullptr; }
};

// Counts changes to the dicts that hold bindings: a dict watcher bumps it
// before any such dict changes, so bindings are looked up again only then.
std::uint64_t dict_changes = 1;

// dict[key] is value (value null: key absent): one name a NumPy function
// reads when it runs.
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

// np.max, np.sum, np.outer or ndarray.sum: the object called and the Python
// functions and bindings NumPy runs through before its ufunc.
struct Wrapper {
  PyObject* callable = nullptr;
  std::vector<PythonFunction> functions;
  std::vector<Binding> bindings;
  mutable std::uint64_t bindings_checked = 0;  // dict_changes when last found to hold
  explicit operator bool() const { return callable != nullptr; }
  bool intact() const {
    for (const PythonFunction& each : functions)
      if (!each.unchanged())
        return false;
    if (bindings_checked == dict_changes)
      return true;
    for (const Binding& each : bindings)
      if (!each.holds())
        return false;
    bindings_checked = dict_changes;
    return true;
  }
};

// The most multiplications a matrix product called directly makes (a
// 64 x 64 by 64 x 256 product): short work, done with the GIL held.
constexpr npy_intp most_products = 1 << 20;

enum class Ufunc : std::size_t {
  add,
  subtract,
  multiply,
  divide,
  negative,
  square,
  exp,
  log,
  tanh,
  maximum,
  copysign,
  heaviside
};
constexpr const char* ufunc_names[] = {"add",      "subtract", "multiply", "divide",
                                       "negative", "square",   "exp",      "log",
                                       "tanh",     "maximum",  "copysign", "heaviside"};

// NumPy's own objects, taken from its modules when its C API is imported.
// A path whose objects could not be proven NumPy's own stays empty, and off.
struct Genuine {
  bool captured = false;
  PyArray_Descr* float64 = nullptr;
  // The ufuncs, indexed by Ufunc, and their float64 loops: the operators'
  // (+ - * /, unary -, ** 2), and those a call like np.exp(x) reaches.
  struct Captured {
    PyObject* object = nullptr;
    Loop loop;
    bool reduces = false;  // its reduce is its loop called as below (add, maximum)
  } ufuncs[std::size(ufunc_names)];
  bool reduces(Ufunc index) const { return ufuncs[std::size_t(index)].reduces; }
  Loop matmul_loop;  // a @ b, proven at capture
  PyObject* operator[](Ufunc index) const { return ufuncs[std::size_t(index)].object; }
  const Loop& loop(Ufunc index) const { return ufuncs[std::size_t(index)].loop; }
  PyObject* reduce = nullptr;  // ufunc.reduce
  PyObject* dot = nullptr;     // np.dot: PyArray_MatrixProduct2
  Wrapper max, sum, outer, ndarray_sum;
} genuine;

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

// --- Capture. Everything taken is kept for the life of the process. A path
// whose objects cannot be proven NumPy's own stays off.

PyObject* kept(PyObject* object) {
  if (object == nullptr)
    raise_pending();
  return object;
}

PyObject* attribute(PyObject* object, const char* name) {
  return kept(PyObject_GetAttrString(object, name));
}

[[noreturn]] void refuse(const char* why) {
  PyErr_SetString(PyExc_ImportError, why);
  raise_pending();
}

PyObject* ufunc(PyObject* umath, const char* name) {
  PyObject* found = attribute(umath, name);
  if (!PyObject_TypeCheck(found, &PyUFunc_Type))
    refuse("not a ufunc");
  return found;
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
  if (pointer == nullptr)
    refuse("NumPy's C API is missing");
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
    refuse("NumPy's C API is of another version");
  }
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
}

// The builtin function `name` of `module` (the `self` it is bound to).
bool is_builtin_function(PyObject* object, PyObject* module, const char* name) {
  return PyCFunction_CheckExact(object) && PyCFunction_GET_SELF(object) == module &&
         std::strcmp(reinterpret_cast<PyCFunctionObject*>(object)->m_ml->ml_name, name) == 0;
}

// --- Loops, each tested against its ufunc before it is used.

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
    Ref errstate = Ref::steal(attribute(numpy, "errstate"));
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
  std::string_view rest = listed;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name)
      return true;
    rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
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

// --- NumPy's Python wrappers, proven NumPy's own.

// A module of NumPy's loaded from the file NumPy's package keeps it in, and
// for a Python module the code compiled from that file.
struct NumPyModule {
  PyObject* module = nullptr;
  PyObject* dict = nullptr;
  PyObject* code = nullptr;
};

std::filesystem::path file_of(PyObject* module) {
  Ref file = Ref::steal(kept(PyModule_GetFilenameObject(module)));
  const char* utf8 = PyUnicode_AsUTF8(file.ptr());
  if (utf8 == nullptr)
    raise_pending();
  return std::filesystem::path(utf8).lexically_normal();
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in)
    refuse("NumPy's source is unreadable");
  return text.str();
}

// Whether bytecode cached for `source` records its modification time and
// size, as the import system checks before it uses the cache.
bool fresh(const std::string& cached, const std::filesystem::path& source) {
  auto word = [&](int index) {
    std::uint32_t value;
    std::memcpy(&value, cached.data() + 4 * index, 4);
    return value;
  };
  std::error_code unknown_time, unknown_size;
  auto written = std::filesystem::last_write_time(source, unknown_time);
  auto size = std::filesystem::file_size(source, unknown_size);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::file_clock::to_sys(written).time_since_epoch())
                     .count();
  return !unknown_time && !unknown_size && cached.size() > 16 &&
         word(0) == static_cast<std::uint32_t>(PyImport_GetMagicNumber()) && word(1) == 0 &&
         word(2) == static_cast<std::uint32_t>(seconds) &&
         word(3) == static_cast<std::uint32_t>(size);
}

// The code of the Python file `source`: its cached bytecode when the import
// system would take it, else compiled afresh (slower, but as sure). Read
// here rather than by importlib, whose loaders import through a possibly
// replaced builtins.__import__.
PyObject* compiled(const std::filesystem::path& source, const std::string& cache_tag) {
  std::filesystem::path cache =
      source.parent_path() / "__pycache__" / (source.stem().string() + "." + cache_tag + ".pyc");
  std::error_code missing;
  if (std::filesystem::is_regular_file(cache, missing)) {
    std::string cached = contents(cache);
    if (fresh(cached, source)) {
      Ref code = Ref::steal(PyMarshal_ReadObjectFromString(
          cached.data() + 16, static_cast<Py_ssize_t>(cached.size() - 16)));
      if (code && PyCode_Check(code.ptr()))
        return code.release();
      PyErr_Clear();
    }
  }
  std::string text = contents(source);
  return kept(
      Py_CompileStringExFlags(text.c_str(), source.string().c_str(), Py_file_input, nullptr, -1));
}

// What NumPy's Python code reads, each object proven NumPy's own (or the
// interpreter's) before it is trusted.
struct Sources {
  std::filesystem::path site;  // the directory that holds the numpy package
  std::string cache_tag;       // sys.implementation.cache_tag
  PyObject* umath = nullptr;
  PyObject* builtins = nullptr;
  PyObject* builtins_dict = nullptr;
  PyObject* dispatcher_type = nullptr;  // numpy's _ArrayFunctionDispatcher
  PyObject* no_value = nullptr;         // np._NoValue
  NumPyModule numpy, multiarray, fromnumeric, numeric, methods;

  // `dotted` as imported, refused unless its file (a package's __init__.py,
  // or a module's .py) is NumPy's own; with the code compiled from that file
  // when its functions are to be proven.
  NumPyModule module(const char* dotted, bool package, bool compile = false) const {
    NumPyModule found{.module = imported(dotted)};
    found.dict = PyModule_GetDict(found.module);
    std::string relative = dotted;
    std::replace(relative.begin(), relative.end(), '.', '/');
    std::filesystem::path expected =
        package ? site / relative / "__init__.py" : site / (relative + ".py");
    if (file_of(found.module) != expected.lexically_normal())
      refuse("not NumPy's own module");
    if (compile)
      found.code = compiled(expected, cache_tag);
    return found;
  }

  // `function` proven to be `module`'s function `qualname`: a plain Python
  // function on the module's globals and the interpreter's builtins, whose
  // code equals the code compiled from the module's file under that name,
  // which reads no global or attribute beyond `names`, and whose defaults
  // are constants.
  PythonFunction function(const NumPyModule& owner, PyObject* function, const char* qualname,
                          std::initializer_list<const char*> names) const {
    if (!PyFunction_Check(function) || PyFunction_GET_GLOBALS(function) != owner.dict ||
        reinterpret_cast<PyFunctionObject*>(function)->func_builtins != builtins_dict ||
        PyFunction_GET_KW_DEFAULTS(function) != nullptr)
      refuse("not NumPy's own function");
    PyObject* code = PyFunction_GET_CODE(function);
    if (!compiled_as(owner, code, qualname) || !reads_only(code, names) ||
        !constant_defaults(PyFunction_GET_DEFAULTS(function)))
      refuse("not NumPy's own function");
    return {function, code, PyFunction_GET_DEFAULTS(function), nullptr};
  }

  bool compiled_as(const NumPyModule& owner, PyObject* code, const char* qualname) const {
    PyObject* constants = reinterpret_cast<PyCodeObject*>(owner.code)->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants); i++) {
      PyObject* constant = PyTuple_GET_ITEM(constants, i);
      if (!PyCode_Check(constant) ||
          PyUnicode_CompareWithASCIIString(reinterpret_cast<PyCodeObject*>(constant)->co_qualname,
                                           qualname) != 0)
        continue;
      int equal = PyObject_RichCompareBool(constant, code, Py_EQ);
      if (equal < 0)
        raise_pending();
      return equal == 1;
    }
    return false;
  }

  static bool reads_only(PyObject* code, std::initializer_list<const char*> names) {
    PyObject* read = reinterpret_cast<PyCodeObject*>(code)->co_names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(read); i++)
      if (std::none_of(names.begin(), names.end(), [&](const char* name) {
            return PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(read, i), name) == 0;
          }))
        return false;
    return true;
  }

  bool constant_defaults(PyObject* defaults) const {
    for (Py_ssize_t i = 0; defaults && i < PyTuple_GET_SIZE(defaults); i++) {
      PyObject* value = PyTuple_GET_ITEM(defaults, i);
      if (value != Py_None && value != Py_True && value != Py_False && value != no_value)
        return false;
    }
    return true;
  }

  // dict[key] is value now, and is checked to stay so.
  static Binding bound(PyObject* dict, const char* key, PyObject* value) {
    Binding binding{dict, kept(PyUnicode_InternFromString(key)), value};
    if (!binding.holds())
      refuse("NumPy's globals are not its own");
    return binding;
  }

  // `name`, read by `owner`'s code from the builtins: not shadowed by a
  // global, and the interpreter's own.
  std::vector<Binding> builtin(const NumPyModule& owner, const char* name, PyObject* value) const {
    return {bound(owner.dict, name, nullptr), bound(builtins_dict, name, value)};
  }

  // np.<name> (np.max, np.sum, np.outer): the dispatcher NumPy defines in
  // `owner`, with its argument function `_<name>_dispatcher` and its Python
  // implementation. NumPy does not expose the argument function the
  // dispatcher holds: the module's is taken to be it.
  Wrapper dispatched(const NumPyModule& owner, const char* name,
                     std::initializer_list<const char*> names) const {
    Wrapper result{.callable = attribute(owner.module, name)};
    if (Py_TYPE(result.callable) != reinterpret_cast<PyTypeObject*>(dispatcher_type))
      refuse("not NumPy's dispatcher");
    std::string argument_function = std::string("_").append(name).append("_dispatcher");
    PyObject* arguments = attribute(owner.module, argument_function.c_str());
    result.functions = {
        function(owner, attribute(result.callable, "_implementation"), name, names),
        function(owner, arguments, argument_function.c_str(), {}),
    };
    result.bindings = {bound(owner.dict, argument_function.c_str(), arguments)};
    return result;
  }

  // np.max or np.sum: `_wrapreduction(a, np.<ufunc>, ...)`, which for an
  // exact ndarray calls `ufunc.reduce`.
  Wrapper reduction(const char* name, const char* ufunc_name, PyObject* ufunc,
                    std::initializer_list<const char*> names) const {
    Wrapper result = dispatched(fromnumeric, name, names);
    PyObject* wrapreduction = attribute(fromnumeric.module, "_wrapreduction");
    result.functions.push_back(function(fromnumeric, wrapreduction, "_wrapreduction",
                                        {"items", "np", "_NoValue", "type", "mu", "ndarray",
                                         "getattr", "AttributeError", "reduce"}));
    for (Binding each : {
             bound(fromnumeric.dict, "_wrapreduction", wrapreduction),
             bound(fromnumeric.dict, "np", numpy.module),
             bound(numpy.dict, ufunc_name, ufunc),
             bound(numpy.dict, "_NoValue", no_value),
             bound(fromnumeric.dict, "mu", multiarray.module),
             bound(multiarray.dict, "ndarray", reinterpret_cast<PyObject*>(&PyArray_Type)),
         })
      result.bindings.push_back(each);
    for (Binding each : builtin(fromnumeric, "type", reinterpret_cast<PyObject*>(&PyType_Type)))
      result.bindings.push_back(each);
    return result;
  }
};

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++dict_changes;
  return 0;
}

// The wrapper, its bindings' dicts watched for changes.
Wrapper watched(Wrapper wrapper) {
  static int watcher = -1;
  if (watcher < 0)
    checked(watcher = PyDict_AddWatcher(on_dict_change));
  for (const Binding& each : wrapper.bindings) checked(PyDict_Watch(watcher, each.dict));
  return wrapper;
}

// What `make` captures, or nothing when it cannot be proven NumPy's own.
// An error that says nothing about NumPy (KeyboardInterrupt) propagates.
template <class Make>
auto optional(Make make) -> decltype(make()) {
  try {
    return make();
  } catch (const Raised&) {
    if (!clear_ordinary_error())
      throw;
    return {};
  }
}

Sources numpy_sources(PyObject* umath) {
  Sources s{.umath = umath};
  s.site = file_of(umath).parent_path().parent_path().parent_path();
  PyObject* implementation = PySys_GetObject("implementation");  // borrowed
  if (implementation == nullptr)
    refuse("no sys.implementation");
  Ref tag = Ref::steal(attribute(implementation, "cache_tag"));
  const char* cache_tag = PyUnicode_AsUTF8(tag.ptr());
  if (cache_tag == nullptr)
    raise_pending();
  s.cache_tag = cache_tag;
  s.builtins = imported("builtins");
  s.builtins_dict = PyModule_GetDict(s.builtins);
  s.dispatcher_type = attribute(umath, "_ArrayFunctionDispatcher");
  s.numpy = s.module("numpy", true);
  NumPyModule globals = s.module("numpy._globals", false);
  s.no_value = attribute(globals.module, "_NoValue");
  if (reinterpret_cast<PyObject*>(Py_TYPE(s.no_value)) != attribute(globals.module, "_NoValueType"))
    refuse("not NumPy's own _NoValue");
  s.multiarray = s.module("numpy._core.multiarray", false);
  s.fromnumeric = s.module("numpy._core.fromnumeric", false, true);
  s.numeric = s.module("numpy._core.numeric", false, true);
  s.methods = s.module("numpy._core._methods", false, true);
  return s;
}

// ndarray.sum runs `_methods._sum`, which calls `umr_sum = add.reduce`.
Wrapper ndarray_sum_wrapper(const Sources& s, PyObject* add) {
  Wrapper result{.callable = attribute(reinterpret_cast<PyObject*>(&PyArray_Type), "sum")};
  PyObject* sum = attribute(s.methods.module, "_sum");
  PyObject* umr_sum = attribute(s.methods.module, "umr_sum");
  if (!is_builtin_function(umr_sum, add, "reduce"))
    refuse("not NumPy's own umr_sum");
  result.functions = {s.function(s.methods, sum, "_sum", {"umr_sum"})};
  result.bindings = {Sources::bound(s.methods.dict, "_sum", sum),
                     Sources::bound(s.methods.dict, "umr_sum", umr_sum)};
  return result;
}

Wrapper sum_wrapper(const Sources& s, PyObject* add) {
  Wrapper result = s.reduction("sum", "add", add,
                               {"isinstance", "_gentype", "TypeError", "warnings", "warn",
                                "DeprecationWarning", "_sum_", "_wrapreduction", "np", "add"});
  PyObject* isinstance = attribute(s.builtins, "isinstance");
  if (!is_builtin_function(isinstance, s.builtins, "isinstance"))
    refuse("not the interpreter's isinstance");
  for (Binding each : s.builtin(s.fromnumeric, "isinstance", isinstance))
    result.bindings.push_back(each);
  result.bindings.push_back(
      Sources::bound(s.fromnumeric.dict, "_gentype", reinterpret_cast<PyObject*>(&PyGen_Type)));
  return result;
}

// np.outer(a, b): multiply(asarray(a).ravel()[:, newaxis], ...).
Wrapper outer_wrapper(const Sources& s, PyObject* multiply) {
  Wrapper result = s.dispatched(s.numeric, "outer", {"asarray", "multiply", "ravel", "newaxis"});
  PyObject* asarray = attribute(s.umath, "asarray");
  if (!is_builtin_function(asarray, s.umath, "asarray"))
    refuse("not NumPy's own asarray");
  for (Binding each : {Sources::bound(s.numeric.dict, "asarray", asarray),
                       Sources::bound(s.numeric.dict, "multiply", multiply),
                       Sources::bound(s.numeric.dict, "newaxis", Py_None)})
    result.bindings.push_back(each);
  return result;
}

// np.dot: a dispatcher on the C function, whose argument function NumPy
// keeps out of reach.
PyObject* dot_dispatcher(const Sources& s) {
  PyObject* dispatcher = attribute(s.multiarray.module, "dot");
  if (Py_TYPE(dispatcher) != reinterpret_cast<PyTypeObject*>(s.dispatcher_type) ||
      !is_builtin_function(Ref::steal(attribute(dispatcher, "_implementation")).ptr(), s.umath,
                           "dot"))
    refuse("not NumPy's own dot");
  return dispatcher;
}

// Below, with the loops' other callers.
bool reduces_by_loop(PyObject* reduce, PyObject* ufunc, const Loop& loop, bool from_identity);
bool multiplies_by_loop(PyObject* matmul, const Loop& loop);

void capture_all() {
  PyObject* umath = imported("numpy._core._multiarray_umath");
  import_c_api(umath);
  Genuine found;
  found.float64 = PyArray_DescrFromType(NPY_DOUBLE);
  kept(reinterpret_cast<PyObject*>(found.float64));
  for (std::size_t i = 0; i < std::size(ufunc_names); i++)
    found.ufuncs[i].object = ufunc(umath, ufunc_names[i]);
  found.reduce = attribute(reinterpret_cast<PyObject*>(&PyUFunc_Type), "reduce");
  {
    FloatErrorsIgnored quiet(imported("numpy"));
    for (std::size_t i = 0; i < std::size(ufunc_names); i++)
      found.ufuncs[i].loop = self_tested(found.ufuncs[i].object, ufunc_names[i]);
    PyObject* matmul = ufunc(umath, "matmul");
    Loop matmul_loop = float64_loop(matmul);
    if (!pretended_mismatch("matmul") && multiplies_by_loop(matmul, matmul_loop))
      found.matmul_loop = matmul_loop;
    for (Ufunc each : {Ufunc::add, Ufunc::maximum}) {
      Genuine::Captured& captured = found.ufuncs[std::size_t(each)];
      captured.reduces =
          !pretended_mismatch(each == Ufunc::add ? "add.reduce" : "maximum.reduce") &&
          reduces_by_loop(found.reduce, captured.object, captured.loop, each == Ufunc::add);
    }
    std::feclearexcept(float_errors);
  }
  optional([&] {
    Sources s = numpy_sources(umath);
    found.dot = optional([&] { return dot_dispatcher(s); });
    found.max = optional([&] {
      return watched(s.reduction("max", "maximum", found[Ufunc::maximum],
                                 {"_wrapreduction", "np", "maximum"}));
    });
    found.sum = optional([&] { return watched(sum_wrapper(s, found[Ufunc::add])); });
    found.ndarray_sum =
        optional([&] { return watched(ndarray_sum_wrapper(s, found[Ufunc::add])); });
    found.outer = optional([&] { return watched(outer_wrapper(s, found[Ufunc::multiply])); });
    return 0;
  });
  found.captured = true;
  genuine = std::move(found);
}

// --- Operands.

// An exact float64 array that NumPy's loops take as it is: aligned, native
// byte order, C-contiguous, 1 to most_elements elements. Its dtype must be
// NumPy's float64 object itself: NumPy hands an operand's own dtype object
// on to results (`(a + b).dtype is a.dtype`), which arrays made here with
// that object would not reproduce for an equal copy (one unpickled, say).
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
  result->array = plain_array(object);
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
};

// An (n, 1) column beside an (n, k) array of more than one column.
bool is_column_of(PyArrayObject* column, PyArrayObject* full) {
  return PyArray_NDIM(column) == 2 && PyArray_NDIM(full) == 2 && PyArray_DIM(column, 1) == 1 &&
         PyArray_DIM(column, 0) == PyArray_DIM(full, 0) && PyArray_DIM(full, 1) > 1;
}

bool has_nan(PyArrayObject* array) {
  const double* values = reinterpret_cast<const double*>(PyArray_DATA(array));
  return std::any_of(values, values + PyArray_SIZE(array),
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
         PyArray_CompareLists(PyArray_DIMS(longer) + extra, PyArray_DIMS(shorter),
                              PyArray_NDIM(shorter));
}

// Whether NaNs of both operands may meet: which of two NaNs an operation
// keeps depends on the variant of the loop that runs, and where NumPy's
// iterator broadcasts an operand, the variants it picks depend on its version
// (NumPy 2.5 copies a broadcast operand into a buffer and makes one call over
// several rows, whose last elements take a variant that keeps the other NaN).
// Every other result is the one IEEE arithmetic defines, whatever the variant.
bool nans_may_meet(PyArrayObject* a, PyArrayObject* b) { return has_nan(a) && has_nan(b); }

// The operand whose shape `a op b` has, and how the loop runs on them: one
// call over every element for operands of one shape (or one with leading
// axes of one more) or beside a scalar, as NumPy does; for (n, k) op (n, 1) and (n, 1) op (n, k),
// one call per row, the column's element repeated (step 0), where NaNs cannot meet. Null for other
// shapes.
PyArrayObject* iteration(const Operand& a, const Operand& b, Iteration* it) {
  PyArrayObject* shape = a.array ? a.array : b.array;
  if (shape == nullptr)
    return nullptr;
  *it = {.count = PyArray_SIZE(shape), .steps = {a.stride(), b.stride(), sizeof(double)}};
  if (a.array == nullptr || b.array == nullptr || same_shape(a.array, b.array))
    return shape;
  if (PyArray_SIZE(a.array) == PyArray_SIZE(b.array))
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

// Runs the loop as NumPy's ufunc machinery would; false when it raised a
// floating-point flag, for which NumPy may warn or raise: then the general
// path runs the operation again and does so.
bool run_loop(const Loop& loop, char* const* start, const Iteration& it) {
  char* row[3];
  std::copy_n(start, 3, row);
  std::feclearexcept(float_errors);
  for (npy_intp i = 0; i < it.rows; i++) {
    char* args[3];
    std::copy_n(row, 3, args);
    npy_intp count = it.count;
    loop.function(args, &count, it.steps, loop.data);
    for (int k = 0; k < 3; k++) row[k] += it.row_steps[k];
  }
  return !std::fetestexcept(float_errors);
}

// A new float64 array for a result; empty, with an ordinary error cleared,
// when it cannot be made.
Ref new_array(int ndim, npy_intp* dims) {
  Ref result = Ref::steal(PyArray_SimpleNew(ndim, dims, NPY_DOUBLE));
  if (!result)
    clear_ordinary_error();
  return result;
}

Ref new_array_like(PyArrayObject* shape) {
  return new_array(PyArray_NDIM(shape), PyArray_DIMS(shape));
}

char* data(const Ref& array) { return data(reinterpret_cast<PyArrayObject*>(array.ptr())); }

PyObject* unary(const Loop& loop, PyObject* operand) {
  PyArrayObject* array = plain_array(operand);
  if (!loop || array == nullptr)
    return nullptr;
  Ref result = new_array_like(array);
  if (!result)
    return nullptr;
  char* args[] = {data(array), data(result), nullptr};
  Iteration it{.count = PyArray_SIZE(array), .steps = {sizeof(double), sizeof(double)}};
  return run_loop(loop, args, it) ? result.release() : nullptr;
}

PyObject* binary_loop(const Loop& loop, PyObject* left, PyObject* right) {
  Operand a, b;
  Iteration it;
  if (!loop || !operand(left, &a) || !operand(right, &b))
    return nullptr;
  PyArrayObject* shape = iteration(a, b, &it);
  Ref result = shape ? new_array_like(shape) : Ref();
  if (!result)
    return nullptr;
  char* args[] = {a.pointer(), b.pointer(), data(result)};
  return run_loop(loop, args, it) ? result.release() : nullptr;
}

// Room for a loop's results before they replace an operand's values: on the
// stack for small sizes, else on the heap, freed with it on every path.
class Scratch {
 public:
  explicit Scratch(npy_intp count)
      : heap_(count > on_stack ? new (std::nothrow) double[count] : nullptr),
        values_(count > on_stack ? heap_.get() : stack_) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  explicit operator bool() const { return values_ != nullptr; }  // false: no memory
  char* data() const { return reinterpret_cast<char*>(values_); }

 private:
  static constexpr npy_intp on_stack = 1024;
  double stack_[on_stack];
  std::unique_ptr<double[]> heap_;
  double* values_;
};

// Strides that a new array of its shape has, so that a result written into
// it looks as one the general path makes.
bool standard_strides(PyArrayObject* array) {
  npy_intp stride = sizeof(double);
  for (int axis = PyArray_NDIM(array) - 1; axis >= 0; axis--) {
    if (PyArray_STRIDE(array, axis) != stride)
      return false;
    stride *= PyArray_DIM(array, axis);
  }
  return true;
}

// target = target op other, the loop run as NumPy runs it for `target op
// other`, when the result has the target's shape. Into scratch first: when
// the loop raises a flag, the general path must find the target as it was.
// Scratch also makes an operand that overlaps the target harmless: every
// element is read before any is written.
bool replaced_by_result(const Loop& loop, PyArrayObject* target, PyObject* other) {
  Operand a{.array = target}, b;
  Iteration it;
  if (!loop || !operand(other, &b) || iteration(a, b, &it) != target)
    return false;
  npy_intp count = PyArray_SIZE(target);
  Scratch results(count);
  char* args[] = {data(target), b.pointer(), results.data()};
  if (!results || !run_loop(loop, args, it))
    return false;
  std::memcpy(data(target), results.data(), count * sizeof(double));
  return true;
}

// --- Reductions by the loop.

// NumPy 2.1 reduces a longer run in pieces of its buffer's size; later
// versions in one call. Up to this, both make one.
constexpr npy_intp reduced_at_most = 8192;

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
      auto* filled = reinterpret_cast<double*>(data(array));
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

// --- Matrix products by the loop.

// An exact float64 matrix with no axis of zero, aligned, of any strides.
PyArrayObject* plain_matrix(PyObject* object) {
  if (!PyArray_CheckExact(object))
    return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  return PyArray_DESCR(array) == genuine.float64 && PyArray_NDIM(array) == 2 &&
                 PyArray_SIZE(array) > 0 && PyArray_ISALIGNED(array)
             ? array
             : nullptr;
}

// a @ b of two matrices: matmul's loop called as NumPy's gufunc machinery
// calls it for operands without broadcast axes, once, with the operands' own
// strides, into a new C-contiguous (m, p) array. Null for other shapes, for
// long work, and where the loop raises a flag.
PyObject* matmul_by_loop(const Loop& loop, PyArrayObject* a, PyArrayObject* b) {
  npy_intp m = PyArray_DIM(a, 0), n = PyArray_DIM(a, 1), p = PyArray_DIM(b, 1);
  if (!loop || PyArray_DIM(b, 0) != n || m * p > most_elements || m * n * p > most_products)
    return nullptr;
  npy_intp dims[] = {m, p};
  Ref result = new_array(2, dims);
  if (!result)
    return nullptr;
  npy_intp dimensions[] = {1, m, n, p};
  constexpr npy_intp step = sizeof(double);
  npy_intp steps[] = {0,
                      0,
                      0,
                      PyArray_STRIDE(a, 0),
                      PyArray_STRIDE(a, 1),
                      PyArray_STRIDE(b, 0),
                      PyArray_STRIDE(b, 1),
                      p * step,
                      step};
  char* args[] = {data(a), data(b), data(result)};
  std::feclearexcept(float_errors);
  loop.function(args, dimensions, steps, loop.data);
  return std::fetestexcept(float_errors) ? nullptr : result.release();
}

// Whether matmul_by_loop gives np.matmul's bits for shapes from a row by a
// matrix to square ones, with either operand C- or Fortran-ordered.
bool multiplies_by_loop(PyObject* matmul, const Loop& loop) {
  static constexpr npy_intp shapes[][3] = {{1, 4, 3},   {4, 3, 1},   {3, 5, 2},  {8, 8, 8},
                                           {1, 64, 96}, {64, 1, 64}, {9, 17, 5}, {40, 30, 20}};
  std::vector<double> values = test_values();
  values.erase(values.begin() + 2, values.begin() + 32);  // ±0 and moderate values
  std::size_t next = 0;
  auto matrix = [&](npy_intp rows, npy_intp columns, bool fortran) {
    npy_intp dims[] = {fortran ? columns : rows, fortran ? rows : columns};
    Ref array = checked(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    auto* filled = reinterpret_cast<double*>(data(array));
    for (npy_intp i = 0; i < rows * columns; i++, next++) filled[i] = values[next % values.size()];
    return fortran
               ? checked(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(array.ptr()), nullptr))
               : array;
  };
  for (auto [m, n, p] : shapes)
    for (int layout = 0; layout < 4; layout++) {
      Ref a = matrix(m, n, layout & 1), b = matrix(n, p, layout & 2);
      PyObject* operands[] = {a.ptr(), b.ptr()};
      Ref expected = checked(PyObject_Vectorcall(matmul, operands, 2, nullptr));
      Ref found = Ref::steal(matmul_by_loop(loop, reinterpret_cast<PyArrayObject*>(a.ptr()),
                                            reinterpret_cast<PyArrayObject*>(b.ptr())));
      if (!found || !same_bits(found.ptr(), expected.ptr()))
        return false;
    }
  return true;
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

// np.outer(a, b) of at most most_elements products, where NaNs cannot meet:
// multiply's loop on a.ravel()[:, None] and b.ravel()[None, :], one call
// per row with a's element repeated (step 0); one call down the column when
// b has a single element. A flag sends the call to the general path, which
// warns from NumPy's code.
PyObject* outer_by_loop(PyArrayObject* a, PyArrayObject* b) {
  npy_intp dims[] = {PyArray_SIZE(a), PyArray_SIZE(b)};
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
  if (genuine.loop(Ufunc::multiply) && PyArray_SIZE(a) * PyArray_SIZE(b) <= most_elements)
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

// np.dot(a, b): what NumPy's dot calls once its arguments are parsed.
PyObject* dot(PyObject* left, PyObject* right) {
  if (!PyArray_CheckExact(left) || !PyArray_CheckExact(right) ||
      PyArray_DESCR(reinterpret_cast<PyArrayObject*>(left)) != genuine.float64 ||
      PyArray_DESCR(reinterpret_cast<PyArrayObject*>(right)) != genuine.float64)
    return nullptr;
  PyObject* product = PyArray_MatrixProduct2(left, right, nullptr);
  if (product == nullptr) {
    clear_ordinary_error();
    return nullptr;
  }
  return PyArray_Return(reinterpret_cast<PyArrayObject*>(product));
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

const Loop& loop_of(Operator op) {
  switch (op) {
    case Operator::add:
      return genuine.loop(Ufunc::add);
    case Operator::subtract:
      return genuine.loop(Ufunc::subtract);
    case Operator::multiply:
      return genuine.loop(Ufunc::multiply);
    case Operator::divide:
      break;
  }
  return genuine.loop(Ufunc::divide);
}

}  // namespace

bool ready() { return fast_paths() && genuine.captured; }

void capture() {
  if (genuine.captured || !fast_paths())
    return;
  try {
    capture_all();
  } catch (const Raised&) {
    if (!clear_ordinary_error())
      throw;  // KeyboardInterrupt while importing
    // NumPy other than expected: the general path serves
  }
}

PyObject* entry_points() {
  const Genuine& g = genuine;
  std::pair<const char*, bool> wrappers[] = {
      {"max", bool(g.max)},     {"sum", bool(g.sum)},      {"ndarray.sum", bool(g.ndarray_sum)},
      {"outer", bool(g.outer)}, {"dot", g.dot != nullptr},
  };
  Ref names = checked(PyList_New(0));
  auto append = [&](const char* name, bool on) {
    if (ready() && on)
      checked(PyList_Append(names.ptr(), checked(PyUnicode_FromString(name)).ptr()));
  };
  for (std::size_t i = 0; i < std::size(ufunc_names); i++)
    append(ufunc_names[i], bool(g.ufuncs[i].loop));
  append("matmul", bool(g.matmul_loop));
  append("add.reduce", g.reduces(Ufunc::add));
  append("maximum.reduce", g.reduces(Ufunc::maximum));
  for (auto [name, on] : wrappers) append(name, on);
  return PyList_AsTuple(names.ptr());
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
  if (array == nullptr || !PyArray_ISWRITEABLE(array) ||
      !replaced_by_result(loop_of(op), array, other))
    return nullptr;
  return Py_NewRef(target);
}

// For an exact float64 array, `** 2` is NumPy's square (its fast scalar
// power); an int exponent of 2 is the one taken here.
PyObject* matmul(PyObject* left, PyObject* right) {
  if (!ready())
    return nullptr;
  PyArrayObject* a = plain_matrix(left);
  PyArrayObject* b = a ? plain_matrix(right) : nullptr;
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
  PyArrayObject* array = plain_array(temporary);
  if (array == nullptr || !PyArray_CHKFLAGS(array, NPY_ARRAY_OWNDATA) ||
      !PyArray_ISWRITEABLE(array) || PyArray_CHKFLAGS(array, NPY_ARRAY_WRITEBACKIFCOPY) ||
      reinterpret_cast<PyArrayObject_fields*>(array)->weakreflist != nullptr ||
      !standard_strides(array) || !replaced_by_result(loop_of(op), array, other))
    return nullptr;
  return Py_NewRef(temporary);
}

PyObject* negate_into(PyObject* temporary) {
  PyObject* args[] = {temporary, temporary};
  return PyObject_Vectorcall(genuine[Ufunc::negative], args, 2, nullptr);
}

}  // namespace velmora::numpy_calls
