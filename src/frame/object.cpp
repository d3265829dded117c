// Statement-level operations on objects, as the interpreter performs them.
#include "numpy_calls.hpp"
#include "velmora.hpp"

// Exported by CPython 3.13 for the interpreter's own method calls, but
// declared only in its internal headers.
extern "C" int _PyObject_GetMethod(PyObject* object, PyObject* name, PyObject** method);
extern "C" PyObject* _PyObject_LookupSpecial(PyObject* object, PyObject* name);
extern "C" PyObject* _PySuper_Lookup(PyTypeObject* type, PyObject* self, PyObject* name,
                                     int* method_found);

namespace velmora {

namespace {
// Head of a singly linked list of every Prepared object. Each constructor puts itself at the
// front, so the list runs newest first. Being a constant-initialized null pointer, it is set
// before any dynamic initializer of a Prepared runs.
Prepared* prepared_list = nullptr;

// Room for the arguments of any call in the modules, plus the instance
// and the slot that PY_VECTORCALL_ARGUMENTS_OFFSET lends to the callee.
constexpr std::size_t max_arguments = 16;

// Argument array for one vectorcall. It holds up to 16 arguments, plus the instance, plus slot 0,
// which the callee may overwrite because PY_VECTORCALL_ARGUMENTS_OFFSET is set.
struct Stack {
  PyObject* slots[max_arguments + 2];
  std::size_t size = 1;  // slots[0] is lent to the callee

  // No bounds check here. positional() has already rejected more than max_arguments, so at most
  // self plus 16 arguments are pushed after slot 0, ending at index 17 of 18.
  void push(Handle object) { slots[size++] = object.ptr(); }
  void push(Args args) {
    for (Handle arg : args) push(arg);
  }
  PyObject* const* arguments() { return slots + 1; }
};

[[noreturn, gnu::cold]] void too_many_arguments() {
  PyErr_SetString(PyExc_SystemError, "velmora: too many call arguments");
  raise_pending();
}

// Keyword values sit at the end of args, after the positionals, so the positional count is the
// total minus the keyword count. For example, 3 args with 1 keyword gives 2.
std::size_t positional(Args args, const Keywords* keywords) {
  if (args.size() > max_arguments) [[unlikely]]
    too_many_arguments();
  return args.size() - (keywords ? keywords->count : 0);
}

// callable(self, *args), or callable(*args) without a self.
Ref call(Handle callable, Handle self, Args args, const Keywords* keywords) {
  // The NumPy fast path runs first. Only when it gives no result does the generic vectorcall below
  // run.
  if (Ref result = fast_result(numpy_calls::call(callable.ptr(), self.ptr(), args,
                                                 keywords ? keywords->tuple : nullptr)))
    return result;
  Stack stack;
  if (self)
    stack.push(self);
  // Computed before the arguments are pushed, so stack.size - 1 is 1 exactly when self was pushed.
  // For example, self, 2 positionals and 1 keyword give nargs = 1 + 2 = 3, and the keyword's value
  // follows them.
  std::size_t nargs = stack.size - 1 + positional(args, keywords);
  stack.push(args);
  return checked(PyObject_Vectorcall(callable.ptr(), stack.arguments(),
                                     nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     keywords ? keywords->tuple : nullptr));
}
}  // namespace

// Raised carries nothing: the exception itself stays in the thread's error indicator until the
// function entry reports it.
void raise_pending() { throw Raised{}; }

Prepared::Prepared() : next(prepared_list) { prepared_list = this; }

// Stops at the first failure and leaves its Python exception set. Running it again is harmless,
// because each prepare returns early once its object exists.
bool prepare_all() {
  for (Prepared* each = prepared_list; each != nullptr; each = each->next)
    if (!each->prepare())
      return false;
  return true;
}

// Idempotent. A hash of -1 means PyObject_Hash failed, and that failure is reported as false.
bool Name::prepare() {
  if (object != nullptr)
    return true;
  object = PyUnicode_InternFromString(text);
  if (object == nullptr)
    return false;
  hash = PyObject_Hash(object);
  return hash != -1;
}

// Prepares each name first, so the tuple items are the interned strings. PyTuple_SET_ITEM steals
// the new reference made for each one.
bool Keywords::prepare() {
  if (tuple != nullptr)
    return true;
  tuple = PyTuple_New(count);
  if (tuple == nullptr)
    return false;
  for (Py_ssize_t i = 0; i < count; i++) {
    if (!names[i]->prepare())
      return false;
    PyTuple_SET_ITEM(tuple, i, Py_NewRef(names[i]->object));
  }
  return true;
}

bool Constant::prepare() {
  if (ptr_ != nullptr)
    return true;
  ptr_ = make();
  return ptr_ != nullptr;
}

Ref Handle::item(Handle key) const { return checked(PyObject_GetItem(ptr_, key.ptr_)); }

Ref Handle::operator()(Args args) const { return call(*this, Handle(), args, nullptr); }

Ref Handle::operator()(Args args, const Keywords& keywords) const {
  return call(*this, Handle(), args, &keywords);
}

// _PyObject_GetMethod returns nonzero when `found` is a plain function that still needs the
// instance put first. On zero, `found` is already the attribute to call as is. A null `found`
// makes checked raise.
Method Handle::method(const Name& name) const {
  if (PyModule_CheckExact(ptr_)) {  // a module's functions are its attributes
    Ref function = get(name);
    return Method(std::move(function), Handle());
  }
  PyObject* found = nullptr;
  int unbound = _PyObject_GetMethod(ptr_, name.object, &found);
  Ref callable = checked(found);
  return Method(std::move(callable), unbound ? *this : Handle());
}

// Falls back to calling super(cls, self) when the module's cached `super` is not the real builtin
// or cls is not a type. Otherwise _PySuper_Lookup sets `unbound` when self must be passed first.
Method Super::method(const Name& name) const {
  Handle super_type = "super"_n.builtin;
  if (super_type.ptr() != reinterpret_cast<PyObject*>(&PySuper_Type) || !PyType_Check(cls_.ptr()))
    return super_type({cls_, self_}).method(name);
  int unbound = 0;
  Ref callable = checked(_PySuper_Lookup(reinterpret_cast<PyTypeObject*>(cls_.ptr()), self_.ptr(),
                                         name.object, &unbound));
  return Method(std::move(callable), unbound ? self_ : Handle());
}

Ref Method::operator()(Args args) const { return call(callable_, self_, args, nullptr); }

Ref Method::operator()(Args args, const Keywords& keywords) const {
  return call(callable_, self_, args, &keywords);
}

// Each item gets a new reference, which PyTuple_SET_ITEM then steals. The list below works the
// same way.
Ref tuple(Args items) {
  Ref result = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t index = 0;
  for (Handle item : items) PyTuple_SET_ITEM(result.ptr(), index++, Py_NewRef(item.ptr()));
  return result;
}

Ref list(Args items) {
  Ref result = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t index = 0;
  for (Handle item : items) PyList_SET_ITEM(result.ptr(), index++, Py_NewRef(item.ptr()));
  return result;
}

namespace {
using numpy_calls::Operator;

// left <op> right: NumPy's float64 loop on small arrays, else the number protocol.
Ref arithmetic(Operator op, PyObject* (*general)(PyObject*, PyObject*), Handle left, Handle right) {
  // When the fast path gives no result, `general` runs the full number protocol, including
  // reflected methods.
  if (Ref result = fast_result(numpy_calls::binary(op, left.ptr(), right.ptr())))
    return result;
  return checked(general(left.ptr(), right.ptr()));
}
}  // namespace

Ref Handle::add(Handle other) const& {
  return arithmetic(Operator::add, PyNumber_Add, *this, other);
}
Ref Handle::sub(Handle other) const& {
  return arithmetic(Operator::subtract, PyNumber_Subtract, *this, other);
}
Ref Handle::mul(Handle other) const& {
  return arithmetic(Operator::multiply, PyNumber_Multiply, *this, other);
}
Ref Handle::truediv(Handle other) const& {
  return arithmetic(Operator::divide, PyNumber_TrueDivide, *this, other);
}
Ref Handle::matmul(Handle other) const {
  if (Ref result = fast_result(numpy_calls::matmul(ptr_, other.ptr_)))
    return result;
  return checked(PyNumber_MatrixMultiply(ptr_, other.ptr_));
}
Ref Handle::iadd(Handle other) const {
  if (Ref result = fast_result(numpy_calls::in_place(Operator::add, ptr_, other.ptr_)))
    return result;
  return checked(PyNumber_InPlaceAdd(ptr_, other.ptr_));
}
Ref Handle::itruediv(Handle other) const {
  if (Ref result = fast_result(numpy_calls::in_place(Operator::divide, ptr_, other.ptr_)))
    return result;
  return checked(PyNumber_InPlaceTrueDivide(ptr_, other.ptr_));
}
// Passes None as the modulus, as the two-argument form of ** does.
Ref Handle::pow(Handle exponent) const {
  if (Ref result = fast_result(numpy_calls::squared(ptr_, exponent.ptr_)))
    return result;
  return checked(PyNumber_Power(ptr_, exponent.ptr_, Py_None));
}
// `left` is passed as the left operand, so its __sub__ is tried before this object's __rsub__, as
// in Python.
Ref Handle::rsub_from(Handle left) const {
  return arithmetic(Operator::subtract, PyNumber_Subtract, left, *this);
}
Ref Handle::neg() const& {
  if (Ref result = fast_result(numpy_calls::negative(ptr_)))
    return result;
  return checked(PyNumber_Negative(ptr_));
}

// The comparison, then its truth, as `if a == b` does: no shortcut for
// identical operands, so a custom __eq__ always runs.
bool Handle::equals(Handle other) const {
  // checked raises if the comparison raised. checked(truth) then raises when __bool__ fails and
  // truth is -1.
  Ref result = checked(PyObject_RichCompare(ptr_, other.ptr_, Py_EQ));
  int truth = PyObject_IsTrue(result.ptr());
  checked(truth);
  return truth;
}

// Calls the class with no arguments. The exception type is taken from the resulting instance, not
// from the class passed in.
void raise_new(PyObject* exception_class) {
  Ref instance = checked(PyObject_CallNoArgs(exception_class));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  raise_pending();
}

void raise_assertion() { raise_new(PyExc_AssertionError); }

// A class is instantiated, through raise_new, which does not return. An instance is raised as it
// is. Anything else becomes a TypeError.
void raise_exception(Handle exception) {
  if (PyExceptionClass_Check(exception.ptr()))
    raise_new(exception.ptr());
  if (!PyExceptionInstance_Check(exception.ptr()))
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  else
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  raise_pending();
}

namespace {
// `%.1s` adds the plural "s" only when found is not 1. For example, found = 1 gives "need more
// than 1 value to unpack".
[[noreturn, gnu::cold]] void raise_unpack_count(Py_ssize_t expected, Py_ssize_t found) {
  if (found > expected)
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
  else
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
  raise_pending();
}
}  // namespace

Handle assigned(const Ref& variable, const char* name) {
  if (!variable) [[unlikely]] {
    PyErr_Format(PyExc_UnboundLocalError,
                 "cannot access local variable '%s' where it is not associated with a value", name);
    raise_pending();
  }
  return variable;
}

// Takes the exception out of the error indicator, which clears it, and records the line it was
// raised on. It then makes that exception the handled one, saving the previous handled exception
// for the destructor.
Caught::Caught(Line& at)
    : at_(at),
      raised_at_(at.current()),
      exception_(Ref::steal(PyErr_GetRaisedException())),
      previously_handled_(Ref::steal(PyErr_GetHandledException())) {
  PyErr_SetHandledException(exception_.ptr());
}

Caught::~Caught() { PyErr_SetHandledException(previously_handled_.ptr()); }

// For a tuple, every item must be an exception class. An empty tuple passes this check but matches
// nothing, so the exception is re-raised.
void Caught::match(Handle classes) {
  auto is_exception_class = [](PyObject* object) { return PyExceptionClass_Check(object); };
  bool valid = is_exception_class(classes.ptr());
  if (PyTuple_Check(classes.ptr())) {
    PyObject** items = PySequence_Fast_ITEMS(classes.ptr());
    valid = std::all_of(items, items + PyTuple_GET_SIZE(classes.ptr()), is_exception_class);
  }
  if (!valid) {
    PyErr_SetString(PyExc_TypeError,
                    "catching classes that do not inherit from BaseException is not allowed");
    raise_pending();
  }
  if (!PyErr_GivenExceptionMatches(exception_.ptr(), classes.ptr())) {
    // Restores the raising line for the traceback entry. release hands ownership back to the error
    // indicator.
    at_(raised_at_);
    PyErr_SetRaisedException(exception_.release());
    raise_pending();
  }
}

namespace {
[[noreturn, gnu::cold]] void raise_not_a_context_manager(Handle manager, const char* missing) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
               Py_TYPE(manager.ptr())->tp_name, missing);
  raise_pending();
}

// type(manager).<name> bound to the manager, as the interpreter looks it up.
Ref special_method(Handle manager, const Name& name, const char* missing) {
  // _PyObject_LookupSpecial can return null without setting an error when the method is missing.
  // That is why PyErr_Occurred separates a real failure from a type without the method.
  Ref method = Ref::steal(_PyObject_LookupSpecial(manager.ptr(), name.object));
  if (!method) {
    if (PyErr_Occurred())
      raise_pending();
    raise_not_a_context_manager(manager, missing);
  }
  return method;
}
}  // namespace

// Both methods are looked up before __enter__ runs, so a type lacking __exit__ fails without
// entering. The result of __enter__ is discarded.
Context::Context(Handle manager) {
  Ref enter = special_method(manager, "__enter__"_n, "");
  exit_ = special_method(manager, "__exit__"_n, " (missed __exit__ method)");
  enter({});
}

void Context::exit() { exit_({Py_None, Py_None, Py_None}); }

// Caught clears the raised exception and makes it the handled one. PyErr_GetHandledException then
// returns a new reference to it, which `value` owns. If __exit__ raises, Caught's destructor still
// restores the previously handled exception.
void Context::exit_raising(Line& at) {
  Caught caught(at);
  PyObject* exception = PyErr_GetHandledException();
  Ref value = Ref::steal(exception);
  Ref traceback = Ref::steal(PyException_GetTraceback(exception));
  Ref suppress = exit_({reinterpret_cast<PyObject*>(Py_TYPE(exception)), value,
                        traceback ? traceback : Handle(Py_None)});
  int truth = PyObject_IsTrue(suppress.ptr());
  checked(truth);
  // A false result from __exit__ re-raises the original exception, handing `value`'s reference to
  // the error indicator.
  if (!truth) {
    PyErr_SetRaisedException(value.release());
    raise_pending();
  }
}

Ref iterate(Handle iterable) { return checked(PyObject_GetIter(iterable.ptr())); }

// Signals are checked before the line moves, so an interrupt is reported on the line that ran
// last. A null from PyIter_Next with no error set means the iterator is exhausted.
bool next(Handle iterator, Ref& target, Line& at, int line) {
  checked(PyErr_CheckSignals());
  at(line);
  Ref item = Ref::steal(PyIter_Next(iterator.ptr()));
  if (!item) {
    if (PyErr_Occurred())
      raise_pending();
    return false;
  }
  target = std::move(item);
  return true;
}

void unpack(Handle iterable, Ref* targets, Py_ssize_t count) {
  PyObject* object = iterable.ptr();
  // Exact tuples and lists are checked by size before any target is assigned. Each item is
  // borrowed into a new reference.
  if (PyTuple_CheckExact(object) || PyList_CheckExact(object)) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
    if (size != count)
      raise_unpack_count(count, size);
    PyObject** items = PySequence_Fast_ITEMS(object);
    for (Py_ssize_t i = 0; i < count; i++) targets[i] = Ref::borrow(items[i]);
    return;
  }
  Ref iterator = checked(PyObject_GetIter(object));
  for (Py_ssize_t i = 0; i < count; i++) {
    targets[i] = Ref::steal(PyIter_Next(iterator.ptr()));
    if (!targets[i]) {
      if (PyErr_Occurred())
        raise_pending();
      raise_unpack_count(count, i);
    }
  }
  // One extra read detects surplus values. For example, count 2 with three values gives "too many
  // values to unpack (expected 2)".
  Ref extra = Ref::steal(PyIter_Next(iterator.ptr()));
  if (extra)
    raise_unpack_count(count, count + 1);
  // A null `extra` may still carry an error from the iterator, and that error must be raised
  // rather than dropped.
  if (PyErr_Occurred())
    raise_pending();
}

}  // namespace velmora
