// The interpreter reads and stores `self.x` through the instance's inline
// values, at the slot of `x` in its class's shared keys, or straight in the
// instance's __dict__, guarded by the class's version tag: no lookup in the
// class on each access. This is the same fast path for compiled code. It
// needs CPython's internal layout, so it is confined to this file.
#define Py_BUILD_CORE 1
#include <Python.h>

// Without the internal headers, or in the free-threaded build, every access
// takes the general path.
#if __has_include(<internal/pycore_dict.h>) && !defined(Py_GIL_DISABLED)
#define VELMORA_INLINE_VALUES 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <internal/pycore_dict.h>
#include <internal/pycore_object.h>
#pragma GCC diagnostic pop
#endif

#include "attribute.hpp"

namespace velmora::detail {

#ifdef VELMORA_INLINE_VALUES
namespace {

// Values of Name::InstanceSlot::index besides a slot in the shared keys.
constexpr unsigned char unshared = 0xfe;      // a plain attribute, not among the shared keys yet
constexpr unsigned char general_path = 0xff;  // the class takes part: no fast path
static_assert(SHARED_KEYS_MAX_SIZE < unshared);

bool has_plain_instances(PyTypeObject* type) {
  return (type->tp_flags & Py_TPFLAGS_INLINE_VALUES) && type->tp_basicsize == sizeof(PyObject) &&
         type->tp_getattro == PyObject_GenericGetAttr &&
         type->tp_setattro == PyObject_GenericSetAttr && PyUnstable_Type_AssignVersionTag(type);
}

// The shared keys only grow, and a key keeps its slot.
unsigned char shared_slot(PyTypeObject* type, const Name& name) {
  PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
  if (keys == nullptr)
    return unshared;
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  for (Py_ssize_t index = 0; index < keys->dk_nentries && index < SHARED_KEYS_MAX_SIZE; index++)
    if (entries[index].me_key == name.object)
      return static_cast<unsigned char>(index);
  return unshared;
}

// Whether `name` is an attribute of the instance alone: no class in the MRO
// defines it and no __getattribute__, __getattr__ or __setattr__ intercepts
// it. Found once per version of the class.
bool is_plain_attribute(PyTypeObject* type, const Name& name) {
  Name::InstanceSlot& slot = name.slot;
  if (slot.type_version == 0 || type->tp_version_tag != slot.type_version) {
    if (!has_plain_instances(type))
      return false;
    unsigned int version = type->tp_version_tag;
    bool defined_by_class = _PyType_Lookup(type, name.object) != nullptr;
    if (type->tp_version_tag != version)  // the lookup ran code that changed the class
      return false;
    slot = {version, defined_by_class ? general_path : shared_slot(type, name)};
  }
  return slot.index != general_path;
}

// Where `object` keeps `name` among its inline values, or nullptr.
PyObject** inline_slot(PyObject* object, const Name& name) {
  PyDictValues* values = _PyObject_InlineValues(object);
  if (!values->valid)
    return nullptr;
  if (name.slot.index == unshared)
    name.slot.index = shared_slot(Py_TYPE(object), name);
  if (name.slot.index >= values->capacity)
    return nullptr;
  return &values->values[name.slot.index];
}

// The value of `name` in an instance's combined dict, looked for first at
// the entry where it was found last, as the interpreter's hint does.
int load_from_dict(PyDictObject* dict, const Name& name, PyObject** value) {
  PyDictKeysObject* keys = dict->ma_keys;
  if (dict->ma_values == nullptr && DK_IS_UNICODE(keys)) {
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    unsigned int& hint = name.slot.dict_entry;
    if (hint >= keys->dk_nentries || entries[hint].me_key != name.object)
      for (Py_ssize_t index = 0; index < keys->dk_nentries; index++)
        if (entries[index].me_key == name.object) {
          hint = static_cast<unsigned int>(index);
          break;
        }
    if (hint < keys->dk_nentries && entries[hint].me_key == name.object &&
        entries[hint].me_value != nullptr) {
      *value = Py_NewRef(entries[hint].me_value);
      return 1;
    }
  }
  return _PyDict_GetItemRef_KnownHash_LockHeld(dict, name.object, name.hash, value);
}

// The common case, kept short: a known class, and a value already among the
// instance's inline values.
PyObject** present_inline_value(PyObject* object, const Name& name) {
  Name::InstanceSlot slot = name.slot;
  if (slot.type_version == 0 || Py_TYPE(object)->tp_version_tag != slot.type_version ||
      slot.index >= SHARED_KEYS_MAX_SIZE)
    return nullptr;
  PyDictValues* values = _PyObject_InlineValues(object);
  if (!values->valid || slot.index >= values->capacity || values->values[slot.index] == nullptr)
    return nullptr;
  return &values->values[slot.index];
}

[[gnu::noinline]] int load_other(PyObject* object, const Name& name, PyObject** value) {
  if (!is_plain_attribute(Py_TYPE(object), name))
    return 0;
  if (PyDictValues* values = _PyObject_InlineValues(object); values->valid) {
    PyObject** slot = inline_slot(object, name);
    if (slot == nullptr || *slot == nullptr)
      return 0;
    *value = Py_NewRef(*slot);
    return 1;
  }
  PyDictObject* dict = _PyObject_GetManagedDict(object);
  if (dict == nullptr)
    return 0;
  return load_from_dict(dict, name, value);
}

[[gnu::noinline]] int store_other(PyObject* object, const Name& name, PyObject* value) {
  if (!is_plain_attribute(Py_TYPE(object), name))
    return 0;
  if (PyDictObject* dict = _PyObject_GetManagedDict(object))
    return _PyDict_SetItem_KnownHash(reinterpret_cast<PyObject*>(dict), name.object, value,
                                     name.hash) < 0
               ? -1
               : 1;
  PyObject** slot = inline_slot(object, name);
  if (slot == nullptr)
    return 0;
  PyObject* old = *slot;
  *slot = Py_NewRef(value);
  if (old == nullptr)  // a new attribute: vars() lists it last
    _PyDictValues_AddToInsertionOrder(_PyObject_InlineValues(object), name.slot.index);
  else
    Py_DECREF(old);
  return 1;
}

}  // namespace

int load_instance_value(PyObject* object, const Name& name, PyObject** value) {
  if (PyObject** slot = present_inline_value(object, name)) {
    *value = Py_NewRef(*slot);
    return 1;
  }
  return load_other(object, name, value);
}

int store_instance_value(PyObject* object, const Name& name, PyObject* value) {
  if (PyObject** slot = present_inline_value(object, name);
      slot != nullptr && _PyObject_GetManagedDict(object) == nullptr) {
    PyObject* old = *slot;
    *slot = Py_NewRef(value);
    Py_DECREF(old);
    return 1;
  }
  return store_other(object, name, value);
}

#else

int load_instance_value(PyObject*, const Name&, PyObject**) { return 0; }
int store_instance_value(PyObject*, const Name&, PyObject*) { return 0; }

#endif

}  // namespace velmora::detail
