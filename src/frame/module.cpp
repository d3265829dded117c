// Module loading: the module record, the create and exec slots, the
// statements of a module body, global lookups and traceback entries.
#include <Python.h>  // before frameobject.h, which needs it
#include <frameobject.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "attribute.hpp"
#include "fast_paths.hpp"
#include "function.hpp"
#include "numpy_calls.hpp"

namespace velmora {

namespace {

struct CodeEntry {
  int line;
  PyObject* name;
  PyObject* code;
};

// One per extension module, for the life of the process.
struct Record {
  const ModuleDef* definition = nullptr;
  int64_t interpreter = -1;
  PyObject* module = nullptr;  // once execution has begun
  PyObject* globals = nullptr;
  PyObject* builtins = nullptr;
  PyObject* dotted = nullptr;
  PyObject* path = nullptr;
  PyObject* init_name = nullptr;  // "init velmora.nn.loss"
  bool assertions = true;
  std::vector<CodeEntry> traceback_code;
  PyModuleDef_Slot slots[3];
  PyModuleDef module_def;
} record;

// Runs `steps`, turning Raised into the C API's failure value.
template <class Steps>
auto guarded(Steps steps, decltype(steps()) failure) -> decltype(steps()) {
  try {
    return steps();
  } catch (...) {
    detail::fail_without_entry();
    return failure;
  }
}

Ref text(const char* chars) { return checked(PyUnicode_FromString(chars)); }

// Names bound in a namespace are interned, so lookups by identity succeed.
Ref interned(const char* chars) { return checked(PyUnicode_InternFromString(chars)); }

// spec.<attribute> into the module's dict as <key>, skipping a missing one.
void copy_spec_attribute(Handle spec, const char* attribute, Handle dict, const char* key,
                         bool none_too) {
  Ref name = text(attribute);
  PyObject* value = nullptr;
  int found = PyObject_GetOptionalAttr(spec.ptr(), name.ptr(), &value);
  checked(found);
  Ref owned = Ref::steal(value);
  if (found == 0 || (!none_too && value == Py_None))
    return;
  checked(PyDict_SetItemString(dict.ptr(), key, value));
}

PyObject* create(PyObject* spec, PyModuleDef*) {
  return guarded(
      [&]() -> PyObject* {
        int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (interpreter == -1)
          raise_pending();
        if (record.interpreter == -1)
          record.interpreter = interpreter;
        else if (record.interpreter != interpreter) {
          PyErr_SetString(PyExc_ImportError,
                          "Interpreter change detected - this module can only be loaded "
                          "into one interpreter per process.");
          raise_pending();
        }
        if (record.module != nullptr)
          return Py_NewRef(record.module);
        Ref name = checked(PyObject_GetAttrString(spec, "name"));
        Ref module = checked(PyModule_NewObject(name.ptr()));
        Handle dict = PyModule_GetDict(module.ptr());
        copy_spec_attribute(spec, "loader", dict, "__loader__", true);
        copy_spec_attribute(spec, "origin", dict, "__file__", true);
        copy_spec_attribute(spec, "parent", dict, "__package__", true);
        copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", false);
        return module.release();
      },
      nullptr);
}

void warn_on_version_change() {
  int major = static_cast<int>(Py_Version >> 24 & 0xff);
  int minor = static_cast<int>(Py_Version >> 16 & 0xff);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION)
    return;
  char message[200];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, record.definition->dotted, "does not match",
                major, minor);
  checked(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

// The running interpreter's version; tests may pretend another one.
unsigned long running_version() {
  if (const char* pretended = std::getenv("VELMORA_PRETEND_PY_VERSION"))
    return std::strtoul(pretended, nullptr, 0);
  return Py_Version;
}

// VELMORA_FAST_PATHS=0 (or off, no, false) in the environment keeps a module
// to the general path, so that a user can rule a shortcut out without
// rebuilding; the same variable, set at build time, compiles them out.
bool turned_off_by_environment() {
  const char* setting = std::getenv("VELMORA_FAST_PATHS");
  if (setting == nullptr)
    return false;
  for (const char* off : {"0", "off", "no", "false", "n"})
    if (strcasecmp(setting, off) == 0)
      return true;
  return false;
}

}  // namespace

namespace detail {
bool fast_paths_chosen = false;
}

void choose_fast_paths() {
  detail::fast_paths_chosen = running_version() == PY_VERSION_HEX && !turned_off_by_environment();
}

namespace {

// Steps that fail without a traceback entry.
void prepare_module(PyObject* module) {
  // Not PyImport_ImportModule, which calls builtins.__import__: executing the
  // same code interpreted never does.
  Py_XSETREF(
      record.builtins,
      checked(PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0)).release());
  checked(PyObject_SetAttrString(module, "__builtins__", record.builtins));
  warn_on_version_change();
  if (!prepare_all())
    raise_pending();
  if (record.init_name != nullptr)
    return;  // made by an earlier, failed execution
  record.dotted = text(record.definition->dotted).release();
  record.path = text(record.definition->path).release();
  record.init_name = checked(PyUnicode_FromFormat("init %s", record.definition->dotted)).release();
}

void read_assertions_flag() {
  PyObject* debug = nullptr;
  int found = PyDict_GetItemStringRef(PyEval_GetBuiltins(), "__debug__", &debug);
  Ref owned = Ref::steal(debug);
  if (found > 0) {
    int truth = PyObject_IsTrue(debug);
    checked(truth);
    record.assertions = truth;
  }
  if (PyErr_Occurred())
    raise_pending();
}

void enter_in_sys_modules(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();
  int present = PyMapping_HasKeyWithError(modules, record.dotted);
  checked(present);
  if (!present)
    checked(PyObject_SetItem(modules, record.dotted, module));
}

// The named module itself (not its top-level package), through the import
// machinery, at absolute level; `globals` are the importing code's, if any.
Ref import_module(Handle name, PyObject* globals) {
  Ref locals = checked(PyDict_New());
  Ref from_list = checked(Py_BuildValue("(s)", "*"));
  return checked(
      PyImport_ImportModuleLevelObject(name.ptr(), globals, locals.ptr(), from_list.ptr(), 0));
}

// Source lines for tracebacks and inspect: the module's Python rendering,
// installed beside the extension under the file name of the module's code
// objects. linecache reads it only when a line is asked for; it cannot ask
// the extension's own loader, which has no source.
void register_source_lines() {
  PyObject* file = nullptr;
  checked(PyDict_GetItemStringRef(record.globals, "__file__", &file));
  Ref extension = Ref::steal(file);
  if (!extension || !PyUnicode_Check(extension.ptr()))
    return;  // loaded from nowhere on disk: no rendering to point to
  Ref path = import_module(text("os.path"), nullptr);
  Ref rendering = path.method("join"_n)(
      {path.method("dirname"_n)({extension}), path.method("basename"_n)({record.path})});
  // importlib.machinery's loader, from the module the interpreter starts
  // with: importing importlib.machinery itself would run its import
  // statements, which call a possibly replaced builtins.__import__.
  Ref loader = import_module(text("_frozen_importlib_external"), nullptr)
                   .method("SourceFileLoader"_n)({record.dotted, rendering});
  Ref source_of =
      checked(Py_BuildValue("{sOsO}", "__name__", record.dotted, "__loader__", loader.ptr()));
  import_module(text("linecache"), nullptr).method("lazycache"_n)({record.path, source_of});
}

void cache_builtins() {
  for (Name* name : record.definition->builtins) {
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttr(record.builtins, name->object, &value);
    checked(found);
    Py_XSETREF(name->builtin, value);
    if (found == 0) {
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name->object);
      raise_pending();
    }
  }
}

int exec(PyObject* module) {
  if (record.module != nullptr) {
    if (record.module == module)
      return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 record.definition->name);
    return -1;
  }
  record.module = Py_NewRef(module);
  // Kept after a failed execution: functions made by it may still be called.
  Py_XSETREF(record.globals, Py_NewRef(PyModule_GetDict(module)));
  int line = 1;
  bool with_entry = false;
  try {
    choose_fast_paths();
    prepare_module(module);
    with_entry = true;
    if (record.definition->has_assertions)
      read_assertions_flag();
    enter_in_sys_modules(module);
    cache_builtins();
    register_source_lines();
    Body body{line};
    record.definition->body(body);
    numpy_calls::capture();
    line = 1;
    Ref test = checked(PyDict_New());
    checked(PyDict_SetItemString(record.globals, "__test__", test.ptr()));
    return 0;
  } catch (...) {
    detail::fail_without_entry();
    if (with_entry)
      add_traceback(record.init_name, line);
    Py_CLEAR(record.module);
    return -1;
  }
}

// The code object of an entry, cached per line and name; null on failure.
[[gnu::cold]] Ref traceback_code(PyObject* name, int line) {
  for (const CodeEntry& entry : record.traceback_code)
    if (entry.line == line && entry.name == name)
      return Ref::borrow(entry.code);
  const char* function = PyUnicode_AsUTF8(name);
  if (function == nullptr)
    return Ref();
  Ref code = Ref::steal(
      reinterpret_cast<PyObject*>(PyCode_NewEmpty(record.definition->path, function, line)));
  if (!code)
    return Ref();
  try {
    record.traceback_code.push_back({line, name, code.ptr()});
    Py_INCREF(name);
    Py_INCREF(code.ptr());
  } catch (const std::bad_alloc&) {
    // Not cached; the entry is still written.
  }
  return code;
}

}  // namespace

namespace detail {
void fail_without_entry() {
  try {
    throw;
  } catch (const Raised&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "velmora: unexpected C++ exception");
  }
}
}  // namespace detail

void add_traceback(PyObject* name, int line) {
  PyObject* exception = PyErr_GetRaisedException();
  Ref code = traceback_code(name, line);
  PyErr_Clear();
  PyErr_SetRaisedException(exception);
  if (!code)
    return;
  PyFrameObject* frame = PyFrame_New(
      PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), record.globals, nullptr);
  if (frame == nullptr)
    return;
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

bool add_traceback_at_def(PyObject* function) {
  add_traceback(as_function(function)->traceback_name, as_function(function)->definition->line);
  return false;
}

Ref global(const Name& name) {
  if (PyObject* value = detail::dict_value(record.globals, name))
    return Ref::borrow(value);
  PyObject* value = _PyDict_GetItem_KnownHash(record.globals, name.object, name.hash);
  if (value != nullptr)
    return Ref::borrow(value);
  if (PyErr_Occurred())
    raise_pending();
  PyObject* result = nullptr;
  int found = PyObject_GetOptionalAttr(record.builtins, name.object, &result);
  if (found > 0)
    return Ref::steal(result);
  if (found == 0)
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.object);
  raise_pending();
}

Handle builtin(const Name& name) { return name.builtin; }

bool assertions_enabled() { return record.assertions; }

void Body::import(const Name& module, const Name& as) {
  Ref imported = Ref::steal(PyImport_GetModule(module.object));
  // None in sys.modules blocks the import; the import entry raises for it.
  if (!imported || imported.ptr() == Py_None) {
    if (PyErr_Occurred())
      raise_pending();
    Ref locals = checked(PyDict_New());
    imported = checked(
        PyImport_ImportModuleLevelObject(module.object, record.globals, locals.ptr(), nullptr, 0));
  }
  checked(PyDict_SetItem(record.globals, as.object, imported.ptr()));
}

void Body::import_star(const char* module) {
  Ref imported = import_module(text(module), record.globals);
  PyObject* listed = nullptr;
  checked(PyObject_GetOptionalAttr(imported.ptr(), "__all__"_n.object, &listed));
  Ref names = Ref::steal(listed);
  if (!names) {
    PyObject* dict = nullptr;
    checked(PyObject_GetOptionalAttr(imported.ptr(), "__dict__"_n.object, &dict));
    Ref namespace_ = Ref::steal(dict);
    if (!namespace_) {
      PyErr_SetString(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
      raise_pending();
    }
    Ref keys = checked(PyMapping_Keys(namespace_.ptr()));
    Ref public_names = checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); i++) {
      PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
      if (PyUnicode_Check(key) && PyUnicode_GetLength(key) > 0 &&
          PyUnicode_READ_CHAR(key, 0) == '_')
        continue;
      checked(PyList_Append(public_names.ptr(), key));
    }
    names = public_names;
  }
  Ref values = checked(PyDict_New());
  Ref iterator = checked(PyObject_GetIter(names.ptr()));
  while (Ref each = Ref::steal(PyIter_Next(iterator.ptr()))) {
    Ref value = checked(PyObject_GetAttr(imported.ptr(), each.ptr()));
    checked(PyDict_SetItem(values.ptr(), each.ptr(), value.ptr()));
  }
  if (PyErr_Occurred())
    raise_pending();
  PyObject* key;
  PyObject* value;
  Py_ssize_t position = 0;
  while (PyDict_Next(values.ptr(), &position, &key, &value))
    checked(PyObject_SetAttr(record.module, key, value));
}

namespace {
// Bases after __mro_entries__, or the bases as written when none applies.
Ref resolve_bases(Handle bases) {
  Ref resolved;  // made at the first base that is replaced
  Py_ssize_t count = PyTuple_GET_SIZE(bases.ptr());
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject* base = PyTuple_GET_ITEM(bases.ptr(), i);
    PyObject* entries_method = nullptr;
    if (!PyType_Check(base))
      checked(PyObject_GetOptionalAttr(base, "__mro_entries__"_n.object, &entries_method));
    Ref method = Ref::steal(entries_method);
    Ref entries;
    if (method) {
      entries = method({bases});
      if (!PyTuple_Check(entries.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
        raise_pending();
      }
      if (!resolved)
        resolved = checked(PyTuple_GetSlice(bases.ptr(), 0, i));
    } else if (resolved) {
      entries = checked(PyTuple_Pack(1, base));
    }
    if (entries)
      resolved = checked(PySequence_Concat(resolved.ptr(), entries.ptr()));
  }
  if (!resolved)
    return Ref::borrow(bases);
  return resolved;
}
}  // namespace

void Body::define_class(const ClassDef& definition, Args bases_as_written) {
  Ref written = tuple(bases_as_written);
  Ref bases = resolve_bases(written);
  PyTypeObject* metaclass = &PyType_Type;
  Py_ssize_t count = PyTuple_GET_SIZE(bases.ptr());
  for (Py_ssize_t i = 0; i < count; i++) {
    PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), i));
    if (i == 0 || PyType_IsSubtype(candidate, metaclass)) {
      metaclass = candidate;
    } else if (!PyType_IsSubtype(metaclass, candidate)) {
      PyErr_SetString(PyExc_TypeError,
                      "metaclass conflict: the metaclass of a derived class must be a "
                      "(non-strict) subclass of the metaclasses of all its bases");
      raise_pending();
    }
  }
  Handle meta = reinterpret_cast<PyObject*>(metaclass);
  Ref name = interned(definition.name);
  PyObject* prepare_method = nullptr;
  checked(PyObject_GetOptionalAttr(meta.ptr(), "__prepare__"_n.object, &prepare_method));
  Ref prepare = Ref::steal(prepare_method);
  Ref namespace_ = prepare ? prepare({name, bases}) : checked(PyDict_New());
  Handle qualname = name;  // classes are defined at module level
  checked(PyObject_SetItem(namespace_.ptr(), "__module__"_n.object, record.dotted));
  checked(PyObject_SetItem(namespace_.ptr(), "__qualname__"_n.object, qualname.ptr()));
  if (definition.doc != nullptr)
    checked(PyObject_SetItem(namespace_.ptr(), "__doc__"_n.object, text(definition.doc).ptr()));
  if (bases.ptr() != written.ptr())
    checked(PyObject_SetItem(namespace_.ptr(), "__orig_bases__"_n.object, written.ptr()));
  for (const FunctionDef& method : definition.methods) {
    at(method.line);
    Ref method_qualname = checked(PyUnicode_FromFormat("%U.%s", qualname.ptr(), method.name));
    Ref traceback_name =
        checked(PyUnicode_FromFormat("%U.%U", record.dotted, method_qualname.ptr()));
    Ref function = make_function(method, method_qualname, record.dotted, record.globals,
                                 record.path, traceback_name);
    checked(PyObject_SetItem(namespace_.ptr(), interned(method.name).ptr(), function.ptr()));
  }
  at(definition.line);
  Ref cls = meta({name, bases, namespace_});
  // Subclasses do not inherit it, and a metaclass other than type may not use it.
  if (fast_paths() && Py_IS_TYPE(cls.ptr(), &PyType_Type))
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_vectorcall = construct;
  checked(PyDict_SetItem(record.globals, name.ptr(), cls.ptr()));
}

void Body::define_function(const FunctionDef& definition) {
  Ref name = interned(definition.name);
  Ref traceback_name = checked(PyUnicode_FromFormat("%U.%U", record.dotted, name.ptr()));
  Ref function =
      make_function(definition, name, record.dotted, record.globals, record.path, traceback_name);
  checked(PyDict_SetItem(record.globals, name.ptr(), function.ptr()));
}

void Body::assign(const Name& name, Handle value) {
  checked(PyDict_SetItem(record.globals, name.object, value.ptr()));
}

PyObject* init_module(const ModuleDef& definition) {
  if (!ready_function_type())
    return nullptr;
  record.definition = &definition;
  record.slots[0] = {Py_mod_create, reinterpret_cast<void*>(create)};
  record.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
  record.slots[2] = {0, nullptr};
  record.module_def = {
      .m_base = PyModuleDef_HEAD_INIT,
      .m_name = definition.name,
      .m_doc = nullptr,
      .m_size = 0,
      .m_methods = nullptr,
      .m_slots = record.slots,
      .m_traverse = nullptr,
      .m_clear = nullptr,
      .m_free = nullptr,
  };
  return PyModuleDef_Init(&record.module_def);
}

}  // namespace velmora
