// Instance attributes read and stored without a lookup in the class, where
// the class allows it; the general path is taken otherwise.
#pragma once

#include "velmora.hpp"

namespace velmora::detail {

// object.name: 1 with a new reference in *value, 0 where the general path
// must answer, -1 with an exception set.
int load_instance_value(PyObject* object, const Name& name, PyObject** value);

// object.name = value: 1 when stored, 0 where the general path must store
// it, -1 with an exception set.
int store_instance_value(PyObject* object, const Name& name, PyObject* value);

}  // namespace velmora::detail
