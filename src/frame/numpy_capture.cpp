// Capture: what NumPy is, established once when a module executes, and
// whether each shortcut past its Python-level interface can be trusted.
// NumPy's C API is imported by its capsules; its ufuncs are taken from its
// own module and their loops self-tested (numpy_selftest.cpp); the Python
// wrappers that np.max, np.sum, np.outer and ndarray.sum run are proven
// NumPy's own code, their globals watched so that a replaced binding turns
// the shortcut off. This file alone holds NumPy's C API tables and imports
// them.
#include "numpy_capture.hpp"

#include <fcntl.h>
#include <marshal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fast_paths.hpp"
#include "numpy_calls.hpp"
#include "numpy_selftest.hpp"

namespace velmora::numpy_calls {

std::uint64_t dict_changes = 1;
Genuine genuine;

namespace {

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

// --- NumPy's Python wrappers, proven NumPy's own.

// A module of NumPy's loaded from the file NumPy's package keeps it in, and
// for a Python module the code compiled from that file.
struct NumPyModule {
  PyObject* module = nullptr;
  PyObject* dict = nullptr;
  PyObject* code = nullptr;
};

// `path` with its links and dots resolved, so that two names of one file
// compare equal; empty when no such file exists.
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

std::string file_of(PyObject* module) {
  Ref file = Ref::steal(kept(PyModule_GetFilenameObject(module)));
  const char* utf8 = PyUnicode_AsUTF8(file.ptr());
  if (utf8 == nullptr)
    raise_pending();
  return resolved(utf8);
}

// The directory that holds `path`'s file.
std::string parent(const std::string& path) {
  return std::string(path.data(), std::min(path.rfind('/'), path.size()));
}

std::string contents(const std::string& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(path.c_str(), "rb"),
                                                        &std::fclose);
  std::string text;
  char block[65536];
  std::size_t count = 0;
  while (in && (count = std::fread(block, 1, sizeof block, in.get())) > 0)
    text.append(block, count);
  if (!in || std::ferror(in.get()))
    refuse("NumPy's source is unreadable");
  return text;
}

// A regular file's modification time in whole seconds and its size, as the
// import system reads them; false for anything else or where they cannot be
// read. By the system call: glibc 2.33 and later link stat() to a symbol of
// their own, which would raise the oldest system the wheel installs on.
bool regular_file(const std::string& path, std::uint64_t* seconds, std::uint64_t* size) {
  struct statx found;
  if (syscall(SYS_statx, AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_MTIME | STATX_SIZE,
              &found) != 0 ||
      !S_ISREG(found.stx_mode))
    return false;
  *seconds = static_cast<std::uint64_t>(found.stx_mtime.tv_sec);
  *size = found.stx_size;
  return true;
}

// Whether bytecode cached for `source` records its modification time and
// size, as the import system checks before it uses the cache.
bool fresh(const std::string& cached, const std::string& source) {
  auto word = [&](int index) {
    std::uint32_t value;
    std::memcpy(&value, cached.data() + 4 * index, 4);
    return value;
  };
  std::uint64_t seconds, size;
  return regular_file(source, &seconds, &size) && cached.size() > 16 &&
         word(0) == static_cast<std::uint32_t>(PyImport_GetMagicNumber()) && word(1) == 0 &&
         word(2) == static_cast<std::uint32_t>(seconds) &&
         word(3) == static_cast<std::uint32_t>(size);
}

// The code of the Python file `source` (a path ending in .py): its cached
// bytecode when the import system would take it, else compiled afresh
// (slower, but as sure). Read here rather than by importlib, whose loaders
// import through a possibly replaced builtins.__import__.
PyObject* compiled(const std::string& source, const std::string& cache_tag) {
  std::size_t name = source.rfind('/') + 1;
  std::string cache = std::string(source.data(), name) + "__pycache__/" +
                      std::string(source.data() + name, source.size() - name - 3) + "." +
                      cache_tag + ".pyc";
  std::uint64_t seconds, size;
  if (regular_file(cache, &seconds, &size)) {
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
  return kept(Py_CompileStringExFlags(text.c_str(), source.c_str(), Py_file_input, nullptr, -1));
}

// What NumPy's Python code reads, each object proven NumPy's own (or the
// interpreter's) before it is trusted.
struct Sources {
  std::string site;       // the directory that holds the numpy package
  std::string cache_tag;  // sys.implementation.cache_tag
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
    std::string expected = site + "/" + relative + (package ? "/__init__.py" : ".py");
    std::string file = file_of(found.module);
    if (file.empty() || file != resolved(expected))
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
  s.site = parent(parent(parent(file_of(umath))));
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

void capture_all() {
  PyObject* umath = imported("numpy._core._multiarray_umath");
  import_c_api(umath);
  Genuine found;
  found.float64 = PyArray_DescrFromType(NPY_DOUBLE);
  kept(reinterpret_cast<PyObject*>(found.float64));
  for (std::size_t i = 0; i < std::size(ufunc_names); i++)
    found.ufuncs[i].object = ufunc(umath, ufunc_names[i]);
  found.reduce = attribute(reinterpret_cast<PyObject*>(&PyUFunc_Type), "reduce");
  self_test_loops(found, imported("numpy"), ufunc(umath, "matmul"));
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

}  // namespace

bool ready() { return fast_paths() && genuine.captured; }

void capture() {
  if (genuine.captured || !fast_paths())
    return;
  try {
    capture_all();
    array_pool::start(reinterpret_cast<PyObject*>(genuine.float64));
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
  append("dot.matmul", g.dots_by_loop && g.dot != nullptr);
  append("add.reduce", g.reduces(Ufunc::add));
  append("maximum.reduce", g.reduces(Ufunc::maximum));
  append("flags", g.raises_flags_as_listed);
  append("sse", g.loops_keep_to_sse);
  for (auto [name, on] : wrappers) append(name, on);
  return PyList_AsTuple(names.ptr());
}

}  // namespace velmora::numpy_calls
