// The interpreter reads and stores `self.x` through the instance's inline
// values, at the slot of `x` in its class's shared keys, or at a remembered
// entry of the instance's __dict__, guarded by the class's version tag: no
// lookup in the class on each access. It reads `module.f` and globals at a
// remembered entry of the module's dict. This is the same fast path for
// compiled code. It needs CPython's internal layout, so it is confined to
// this file.
#define Py_BUILD_CORE 1
#include <Python.h>

// Without the internal headers, or in the free-threaded build, every access
// takes the general path.
#include "fast_paths.hpp"

#if VELMORA_FAST_PATHS && __has_include(<internal/pycore_dict.h>) && !defined(Py_GIL_DISABLED)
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

[[gnu::noinline]] bool find_plain_attribute(PyTypeObject* type, const Name& name) {
  if (!has_plain_instances(type))
    return false;
  unsigned int version = type->tp_version_tag;
  bool defined_by_class = _PyType_Lookup(type, name.object) != nullptr;
  if (type->tp_version_tag != version)  // the lookup ran code that changed the class
    return false;
  name.slot = {version, defined_by_class ? general_path : shared_slot(type, name)};
  return !defined_by_class;
}

// Whether `name` is an attribute of the instance alone: no class in the MRO
// defines it and no __getattribute__, __getattr__ or __setattr__ intercepts
// it. Found once per version of the class.
bool is_plain_attribute(PyTypeObject* type, const Name& name) {
  if (name.slot.type_version == 0 || type->tp_version_tag != name.slot.type_version)
    return find_plain_attribute(type, name);
  return name.slot.index != general_path;
}

// Where `object` keeps `name` among its inline values, or nullptr.
PyObject** inline_slot(PyObject* object, const Name& name) {
  PyDictValues* values = _PyObject_InlineValues(object);
  if (name.slot.index == unshared)
    name.slot.index = shared_slot(Py_TYPE(object), name);
  if (name.slot.index >= values->capacity)
    return nullptr;
  return &values->values[name.slot.index];
}

// The index in dk_indices at slot i.
Py_ssize_t index_at(PyDictKeysObject* keys, size_t i) {
  if (keys->dk_log2_size < 8)
    return reinterpret_cast<const int8_t*>(keys->dk_indices)[i];
  if (keys->dk_log2_size < 16)
    return reinterpret_cast<const int16_t*>(keys->dk_indices)[i];
  if (keys->dk_log2_size < 32)
    return reinterpret_cast<const int32_t*>(keys->dk_indices)[i];
  return static_cast<Py_ssize_t>(reinterpret_cast<const int64_t*>(keys->dk_indices)[i]);
}

// `name`'s value in a combined dict with str keys, borrowed, found by the
// key's identity (names are interned): at the entry where it was found last,
// else along its probe sequence, as the dict itself probes. nullptr when the
// name is not there as this very object.
PyObject* value_in(PyDictObject* dict, const Name& name) {
  PyDictKeysObject* keys = dict->ma_keys;
  if (dict->ma_values != nullptr || !DK_IS_UNICODE(keys))
    return nullptr;
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  if (name.dict_entry < keys->dk_nentries && entries[name.dict_entry].me_key == name.object)
    return entries[name.dict_entry].me_value;
  size_t mask = (size_t{1} << keys->dk_log2_size) - 1;
  size_t perturb = static_cast<size_t>(name.hash);
  for (size_t i = perturb & mask;; perturb >>= 5, i = mask & (i * 5 + perturb + 1)) {
    Py_ssize_t index = index_at(keys, i);
    if (index == DKIX_EMPTY)
      return nullptr;
    if (index >= 0 && entries[index].me_key == name.object) {
      name.dict_entry = static_cast<unsigned int>(index);
      return entries[index].me_value;
    }
  }
}

// The instance's own value of a plain attribute, or nullptr.
PyObject* instance_value(PyObject* object, const Name& name) {
  if (_PyObject_InlineValues(object)->valid) {
    PyObject** slot = inline_slot(object, name);
    return slot ? *slot : nullptr;
  }
  PyDictObject* dict = _PyObject_GetManagedDict(object);
  return dict ? value_in(dict, name) : nullptr;
}

// module.name, where ModuleType defines no such attribute: the module's dict
// answers; else its __getattr__ or the error, on the general path.
PyObject* module_value(PyObject* module, const Name& name) {
  if (name.module_attribute < 0)
    name.module_attribute = _PyType_Lookup(&PyModule_Type, name.object) != nullptr;
  if (name.module_attribute)
    return nullptr;
  return dict_value(PyModule_GetDict(module), name);
}

// A new attribute also goes into the insertion order, so that vars() lists
// it last; a materialised __dict__ takes the store itself.
[[gnu::noinline]] int store_other(PyObject* object, const Name& name, PyObject* value) {
  if (!fast_paths() || !is_plain_attribute(Py_TYPE(object), name))
    return 0;
  if (PyDictObject* dict = _PyObject_GetManagedDict(object))
    return _PyDict_SetItem_KnownHash(reinterpret_cast<PyObject*>(dict), name.object, value,
                                     name.hash) < 0
               ? -1
               : 1;
  PyDictValues* values = _PyObject_InlineValues(object);
  PyObject** slot = values->valid ? inline_slot(object, name) : nullptr;
  if (slot == nullptr)
    return 0;
  PyObject* old = *slot;
  *slot = Py_NewRef(value);
  if (old == nullptr)
    _PyDictValues_AddToInsertionOrder(values, name.slot.index);
  else
    Py_DECREF(old);
  return 1;
}

PyObject* attribute_value(PyObject* object, const Name& name) {
  if (!fast_paths())
    return nullptr;
  PyTypeObject* type = Py_TYPE(object);
  if (type->tp_flags & Py_TPFLAGS_INLINE_VALUES)
    return is_plain_attribute(type, name) ? instance_value(object, name) : nullptr;
  if (PyModule_CheckExact(object))
    return module_value(object, name);
  return nullptr;
}

// The common case kept short: a known class, no __dict__ made, and a value
// there to replace.
int store_instance_value(PyObject* object, const Name& name, PyObject* value) {
  PyTypeObject* type = Py_TYPE(object);
  // A slot is only ever remembered on a fast path, so the check of whether
  // they are in use waits for store_other.
  Name::InstanceSlot slot = name.slot;
  if (slot.type_version != 0 && type->tp_version_tag == slot.type_version &&
      slot.index < SHARED_KEYS_MAX_SIZE && _PyObject_GetManagedDict(object) == nullptr) {
    PyDictValues* values = _PyObject_InlineValues(object);
    if (values->valid && slot.index < values->capacity && values->values[slot.index] != nullptr) {
      PyObject* old = values->values[slot.index];
      values->values[slot.index] = Py_NewRef(value);
      Py_DECREF(old);
      return 1;
    }
  }
  return store_other(object, name, value);
}

}  // namespace

PyObject* dict_value(PyObject* dict, const Name& name) {
  if (!fast_paths() || dict == nullptr || !PyDict_CheckExact(dict))
    return nullptr;
  return value_in(reinterpret_cast<PyDictObject*>(dict), name);
}

#else

namespace {
PyObject* attribute_value(PyObject*, const Name&) { return nullptr; }
int store_instance_value(PyObject*, const Name&, PyObject*) { return 0; }
}  // namespace

PyObject* dict_value(PyObject*, const Name&) { return nullptr; }

#endif

}  // namespace velmora::detail

namespace velmora {

Ref Handle::get(const Name& attribute) const {
  if (PyObject* value = detail::attribute_value(ptr_, attribute))
    return Ref::borrow(value);
  return checked(PyObject_GetAttr(ptr_, attribute.object));
}

void Handle::set(const Name& attribute, Handle value) const {
  int stored = detail::store_instance_value(ptr_, attribute, value.ptr_);
  checked(stored);
  if (stored)
    return;
  // The name is interned already: skip PyObject_SetAttr's interning.
  setattrofunc setter = Py_TYPE(ptr_)->tp_setattro;
  checked(setter ? setter(ptr_, attribute.object, value.ptr_)
                 : PyObject_SetAttr(ptr_, attribute.object, value.ptr_));
}

}  // namespace velmora
