// Reads from a dict at a remembered entry, for the module's globals. The same
// file defines Handle::get and Handle::set, which read and store attributes
// without the general lookup where the class allows it.
#pragma once

#include "velmora.hpp"

namespace velmora::detail {

// dict[name] for a dict with str keys, borrowed; nullptr where the general
// lookup must answer (it may be absent, or the dict laid out otherwise).
PyObject* dict_value(PyObject* dict, const Name& name);

}  // namespace velmora::detail
