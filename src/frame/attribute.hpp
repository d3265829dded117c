// Attributes read and stored without the general lookup, where the class
// allows it; the general path is taken otherwise.
#pragma once

#include "velmora.hpp"

namespace velmora::detail {

// object.name, borrowed, for instances of plain classes and for modules;
// nullptr where the general path must answer.
PyObject* attribute_value(PyObject* object, const Name& name);

// dict[name] for a dict with str keys, borrowed; nullptr where the general
// lookup must answer (it may be absent, or the dict laid out otherwise).
PyObject* dict_value(PyObject* dict, const Name& name);

// object.name = value: 1 when stored, 0 where the general path must store
// it, -1 with an exception set.
int store_instance_value(PyObject* object, const Name& name, PyObject* value);

}  // namespace velmora::detail
