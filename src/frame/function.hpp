// What the frame's own files share about function objects and tracebacks.
#pragma once

#include "velmora.hpp"

namespace velmora {

struct Function {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionDef* definition;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* globals;
  PyObject* code;
  PyObject* varnames;
  PyObject* traceback_name;  // "velmora.nn.loss.SoftmaxCrossEntropy.forward"
  PyObject* dict;
  PyObject* annotations;  // made at the first read
  PyObject* weakrefs;
};

Function* as_function(PyObject* object);
bool ready_function_type();
Ref make_function(const FunctionDef& definition, Handle qualname, Handle module, Handle globals,
                  Handle path, Handle traceback_name);

// The vectorcall of classes defined by compiled modules.
PyObject* construct(PyObject* cls, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);

// Adds the traceback entry of `name` at `line` to the pending exception.
void add_traceback(PyObject* name, int line);
bool add_traceback_at_def(PyObject* function);  // always false

namespace detail {
// Called in a catch block: leaves the caught exception as the Python one.
void fail_without_entry();
}  // namespace detail

}  // namespace velmora
