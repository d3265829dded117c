// The function type: what every method and module-level function is, and
// how its arguments are bound.
#include "function.hpp"

#include "numpy_calls.hpp"

// Exported by CPython 3.13 as the general way to call an object without
// vectorcall, but declared only in its internal headers.
extern "C" PyObject* _PyObject_MakeTpCall(PyThreadState* thread, PyObject* callable,
                                          PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);

namespace velmora {

namespace {

PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None)
    return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* function = as_function(self);
  Py_VISIT(function->qualname);
  Py_VISIT(function->module);
  Py_VISIT(function->doc);
  Py_VISIT(function->globals);
  Py_VISIT(function->code);
  Py_VISIT(function->varnames);
  Py_VISIT(function->traceback_name);
  Py_VISIT(function->dict);
  Py_VISIT(function->annotations);
  return 0;
}

int function_clear(PyObject* self) {
  Function* function = as_function(self);
  Py_CLEAR(function->qualname);
  Py_CLEAR(function->module);
  Py_CLEAR(function->doc);
  Py_CLEAR(function->globals);
  Py_CLEAR(function->code);
  Py_CLEAR(function->varnames);
  Py_CLEAR(function->traceback_name);
  Py_CLEAR(function->dict);
  Py_CLEAR(function->annotations);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs != nullptr)
    PyObject_ClearWeakRefs(self);
  function_clear(self);
  PyObject_GC_Del(self);
}

PyObject* get_name(PyObject* self, void*) {
  return PyUnicode_FromString(as_function(self)->definition->name);
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

PyObject* get_none(PyObject*, void*) { return Py_NewRef(Py_None); }

// (None, ...) for the parameters that default to None, else None.
PyObject* get_defaults(PyObject* self, void*) {
  int optional = as_function(self)->definition->optional;
  if (optional == 0)
    return Py_NewRef(Py_None);
  PyObject* defaults = PyTuple_New(optional);
  for (int i = 0; defaults != nullptr && i < optional; i++)
    PyTuple_SET_ITEM(defaults, i, Py_NewRef(Py_None));
  return defaults;
}

PyObject* get_annotations(PyObject* self, void*) {
  Function* function = as_function(self);
  if (function->annotations == nullptr)
    function->annotations = PyDict_New();
  return Py_XNewRef(function->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
  return 0;
}

// Whether the module's shortcuts are in use (a build option and the
// interpreter's exact version decide, and NumPy's objects must have been
// found), for tests and bug reports.
PyObject* get_fast_paths(PyObject*, void*) { return PyBool_FromLong(numpy_calls::ready()); }

// Which of NumPy's entry points the module calls directly, by name.
PyObject* get_numpy_entry_points(PyObject*, void*) { return numpy_calls::entry_points(); }

PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(as_function(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_fast_paths", get_fast_paths, nullptr, nullptr, nullptr},
    {"_numpy_entry_points", get_numpy_entry_points, nullptr, nullptr, nullptr},
    {},
};

PyMemberDef function_members[] = {
    {"__doc__", Py_T_OBJECT_EX, offsetof(Function, doc), 0, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(Function, code), Py_READONLY, nullptr},
    {},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {},
};

// Bound to one extension module, like the rest of the frame.
PyTypeObject function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "velmora.function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(Function, weakrefs),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_get,
    .tp_dictoffset = offsetof(Function, dict),
};

// Parameters then locals, split from "self x y exps".
Ref split_varnames(const char* text) {
  Ref words = checked(PyUnicode_FromString(text));
  Ref list = checked(PyUnicode_Split(words.ptr(), nullptr, -1));
  Py_ssize_t count = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < count; i++) PyUnicode_InternInPlace(&PyList_GET_ITEM(list.ptr(), i));
  return checked(PyList_AsTuple(list.ptr()));
}

// A code object for introspection (signatures, parameter names). Its only
// instructions raise AssertionError, so running it by hand fails cleanly.
Ref make_code(const FunctionDef& definition, Handle path, Handle varnames) {
  const char* filename = PyUnicode_AsUTF8(path.ptr());
  if (filename == nullptr)
    raise_pending();
  Ref empty = checked(
      reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, definition.name, definition.line)));
  Ref argcount = checked(PyLong_FromLong(definition.argcount));
  Ref nlocals = checked(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.ptr())));
  Ref flags = checked(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
  return empty.method("replace"_n)({argcount, varnames, nlocals, flags},
                                   kw<"co_argcount", "co_varnames", "co_nlocals", "co_flags">);
}

// "exactly" N; with defaults, "at least" the required or "at most" all.
[[gnu::cold]] bool count_error(PyObject* function, int count, Py_ssize_t given) {
  int optional = as_function(function)->definition->optional;
  const char* bound = optional == 0 ? "exactly" : given > count ? "at most" : "at least";
  Py_ssize_t expected = optional == 0 || given > count ? count : count - optional;
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               as_function(function)->definition->name, bound, expected, expected == 1 ? "" : "s",
               given);
  return false;
}

[[gnu::cold]] bool keyword_error(PyObject* function, const char* format, PyObject* key) {
  PyErr_Format(PyExc_TypeError, format, as_function(function)->definition->name, key);
  return false;
}

// Index of the parameter named `key` among those not filled by position.
Py_ssize_t find_parameter(PyObject* varnames, Py_ssize_t first, Py_ssize_t count, PyObject* key) {
  for (Py_ssize_t i = first; i < count; i++)
    if (PyTuple_GET_ITEM(varnames, i) == key)
      return i;
  // Both are str, so the comparison cannot fail.
  for (Py_ssize_t i = first; i < count; i++)
    if (PyUnicode_Compare(PyTuple_GET_ITEM(varnames, i), key) == 0)
      return i;
  return -1;
}

}  // namespace

Function* as_function(PyObject* object) { return reinterpret_cast<Function*>(object); }

bool ready_function_type() {
  return function_type.tp_flags & Py_TPFLAGS_READY || PyType_Ready(&function_type) == 0;
}

Ref make_function(const FunctionDef& definition, Handle qualname, Handle module, Handle globals,
                  Handle path, Handle traceback_name) {
  Ref varnames = split_varnames(definition.varnames);
  Ref code = make_code(definition, path, varnames);
  Ref doc = definition.doc ? checked(PyUnicode_FromString(definition.doc)) : none();
  Function* function = PyObject_GC_New(Function, &function_type);
  if (function == nullptr)
    raise_pending();
  function->vectorcall = definition.entry;
  function->definition = &definition;
  function->qualname = Py_NewRef(qualname.ptr());
  function->module = Py_NewRef(module.ptr());
  function->doc = doc.release();
  function->globals = Py_NewRef(globals.ptr());
  function->code = code.release();
  function->varnames = varnames.release();
  function->traceback_name = Py_NewRef(traceback_name.ptr());
  function->dict = nullptr;
  function->annotations = nullptr;
  function->weakrefs = nullptr;
  PyObject_GC_Track(function);
  return Ref::steal(reinterpret_cast<PyObject*>(function));
}

namespace detail {

// Binding with keywords or a wrong count; the plain call never comes here.
bool bind(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
          int count, PyObject** bound) {
  Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  if (given > count) {
    count_error(function, count, given);
    return add_traceback_at_def(function);
  }
  std::fill_n(bound, count, nullptr);
  std::copy_n(args, given, bound);
  PyObject* varnames = as_function(function)->varnames;
  Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; k++) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                   as_function(function)->definition->name);
      return add_traceback_at_def(function);
    }
    Py_ssize_t index = find_parameter(varnames, given, count, key);
    if (index < 0) {
      keyword_error(function,
                    find_parameter(varnames, 0, given, key) >= 0
                        ? "%s() got multiple values for keyword argument '%U'"
                        : "%s() got an unexpected keyword argument '%U'",
                    key);
      return add_traceback_at_def(function);
    }
    bound[index] = args[given + k];
  }
  int required = count - as_function(function)->definition->optional;
  for (int i = 0; i < count; i++)
    if (bound[i] == nullptr) {
      if (i >= required) {
        bound[i] = Py_None;
        continue;
      }
      count_error(function, count, i);
      return add_traceback_at_def(function);
    }
  return true;
}

}  // namespace detail

// Constructs an instance as type.__call__ does, but where __new__ is object's
// and __init__ a compiled function, calls __init__ directly with the
// arguments as given: no argument tuple and no __init__ lookup through
// slot_tp_init. Anything else goes the general way.
PyObject* construct(PyObject* cls, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  constexpr Py_ssize_t most = 16;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  PyObject* init = _PyType_Lookup(type, "__init__"_n.object);
  if (type->tp_new != PyBaseObject_Type.tp_new || init == nullptr ||
      !Py_IS_TYPE(init, &function_type) || total >= most)
    return _PyObject_MakeTpCall(PyThreadState_Get(), cls, args, nargs, kwnames);
  Ref keep_init = Ref::borrow(init);
  // object.__new__ ignores the arguments when __init__ is overridden, and
  // runs no Python code (3.13 defers collections to the eval loop), so the
  // __init__ found above is still the class's.
  Ref no_arguments = Ref::steal(PyTuple_New(0));  // the empty tuple, shared
  if (!no_arguments)
    return nullptr;
  Ref self = Ref::steal(type->tp_new(type, no_arguments.ptr(), nullptr));
  if (!self)
    return nullptr;
  PyObject* with_self[most + 1] = {self.ptr()};
  std::copy_n(args, total, with_self + 1);
  Ref result = Ref::steal(as_function(init)->vectorcall(init, with_self, nargs + 1, kwnames));
  if (!result)
    return nullptr;
  if (result.ptr() != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                 Py_TYPE(result.ptr())->tp_name);
    return nullptr;
  }
  return self.release();
}

namespace detail {

PyObject* fail(PyObject* function, int line) {
  fail_without_entry();
  add_traceback(as_function(function)->traceback_name, line);
  return nullptr;
}

}  // namespace detail
}  // namespace velmora
