// The frame every velmora extension module stands on: owning references,
// interned names, the statement-level operations that method bodies are
// written in, and the declarations of functions, classes and modules.
//
// A method body reads like the Python it stands for:
//
//   at(49), self.set("logits"_n, x);
//
// Every operation throws `Raised` when Python reports an error; the function
// entry catches it, adds the traceback entry for the line last passed to
// `at`, and returns NULL to the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "array_pool.hpp"

namespace velmora {

// A Python exception is pending; unwinds to the function entry.
struct Raised {};

[[noreturn]] void raise_pending();

class Ref;
class Method;
struct Name;
struct Keywords;

using Args = std::initializer_list<class Handle>;

// A borrowed object. Operations are member functions rather than operators
// because C++ sequences `a.f(b)` left to right, as Python evaluates `a + b`.
class Handle {
 public:
  constexpr Handle() = default;
  constexpr Handle(PyObject* object) : ptr_(object) {}

  PyObject* ptr() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  Ref get(const Name& attribute) const;                 // self.attribute
  void set(const Name& attribute, Handle value) const;  // self.attribute = value
  Ref item(Handle key) const;                           // self[key]
  Ref operator()(Args args) const;                      // self(*args)
  Ref operator()(Args args, const Keywords& keywords) const;
  // self.name, looked up for a call as the interpreter does: a method comes
  // back unbound with its instance, so no bound method is made.
  Method method(const Name& name) const;

  Ref add(Handle other) const&;      // self + other
  Ref add(Ref&& temporary) const&;   // self + temporary, maybe into the temporary
  Ref sub(Handle other) const&;      // self - other
  Ref mul(Handle other) const&;      // self * other
  Ref mul(Ref&& temporary) const&;   // self * temporary, maybe into the temporary
  Ref truediv(Handle other) const&;  // self / other
  Ref matmul(Handle other) const;    // self @ other
  Ref iadd(Handle other) const;      // self += other
  Ref itruediv(Handle other) const;  // self /= other
  Ref pow(Handle exponent) const;    // self ** exponent
  Ref rsub_from(Handle left) const;  // left - self, for constants on the left
  Ref neg() const&;                  // -self
  bool equals(Handle other) const;   // bool(self == other)

 protected:
  PyObject* ptr_ = nullptr;
};

// Gives up a reference: the last one to a small array goes to the array
// pool rather than freeing it.
inline void give_up(PyObject* object) {
  if (Py_REFCNT(object) == 1 && Py_IS_TYPE(object, array_pool::pooled_type) &&
      array_pool::keep(object))
    return;
  Py_DECREF(object);
}

// An owned (strong) reference.
class Ref : public Handle {
 public:
  Ref() = default;
  Ref(const Ref& other) : Handle(Py_XNewRef(other.ptr_)) {}
  Ref(Ref&& other) noexcept : Handle(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Ref() {
    if (ptr_ != nullptr)
      give_up(ptr_);
  }

  static Ref steal(PyObject* object) {
    Ref ref;
    ref.ptr_ = object;
    return ref;
  }
  static Ref borrow(Handle object) { return steal(Py_XNewRef(object.ptr())); }
  PyObject* release() { return std::exchange(ptr_, nullptr); }

  // On a temporary these may write the result into its array, as NumPy does
  // for the interpreter's temporaries: the same values, no new array.
  using Handle::add;
  using Handle::mul;
  using Handle::neg;
  using Handle::sub;
  using Handle::truediv;
  Ref add(Handle other) &&;
  Ref add(Ref&& temporary) &&;
  Ref sub(Handle other) &&;
  Ref mul(Handle other) &&;
  Ref mul(Ref&& temporary) &&;
  Ref truediv(Handle other) &&;
  Ref neg() &&;
};

// What `obj.method(name)` found: call it to run `obj.name(*args)`.
class Method {
 public:
  Method(Ref callable, Handle self) : callable_(std::move(callable)), self_(self) {}
  Ref operator()(Args args) const;
  Ref operator()(Args args, const Keywords& keywords) const;

 private:
  Ref callable_;
  Handle self_;  // the instance to put first, or nothing
};

// super(cls, self), with the builtin `super` that the module cached.
class Super {
 public:
  Super(Handle cls, Handle self) : cls_(cls), self_(self) {}
  // super(cls, self).name: with the real builtin, found as the interpreter
  // does, without making the super object or a bound method.
  Method method(const Name& name) const;

 private:
  Handle cls_;
  Handle self_;
};

inline Super super(Handle cls, Handle self) { return {cls, self}; }

// A new reference from the C API, or Raised when it reports an error.
inline Ref checked(PyObject* result) {
  if (result == nullptr) [[unlikely]]
    raise_pending();
  return Ref::steal(result);
}

inline void checked(int status) {
  if (status < 0) [[unlikely]]
    raise_pending();
}

inline Ref none() { return Ref::borrow(Py_None); }
Ref tuple(Args items);  // (a, b, ...)
Ref list(Args items);   // [a, b, ...]
inline Handle True() { return Py_True; }

// Process-wide objects made at module execution, before the module body
// runs: interned names, keyword tuples and constants. Each registers itself
// at load time so that a module never lists them twice.
struct Prepared {
  Prepared();
  Prepared(const Prepared&) = delete;
  virtual bool prepare() = 0;  // false with a Python exception set
  Prepared* next;
};
bool prepare_all();

// An interned, pre-hashed str; optionally the builtin of that name, cached.
struct Name : Prepared {
  explicit Name(const char* text) : text(text) {}
  bool prepare() override;
  const char* text;
  PyObject* object = nullptr;
  Py_hash_t hash = -1;
  PyObject* builtin = nullptr;
  // Where instances of one class keep this attribute, for reading and
  // storing it without a lookup while the class stays unchanged.
  struct InstanceSlot {
    unsigned int type_version = 0;  // 0: no class yet
    unsigned char index = 0;
  };
  mutable InstanceSlot slot;
  mutable unsigned int dict_entry = 0;        // where it was last found in a dict
  mutable signed char module_attribute = -1;  // whether ModuleType defines it; -1: not known yet
  operator Handle() const { return object; }
};

template <std::size_t N>
struct Literal {
  constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

template <Literal text>
inline Name name_of{text.chars};

template <Literal text>
constexpr Name& operator""_n() {
  return name_of<text>;
}

// The names of the keyword arguments of one call site, as a tuple.
struct Keywords : Prepared {
  static constexpr std::size_t most = 4;
  template <class... Names>
  explicit Keywords(Names*... each) : names{each...}, count(sizeof...(each)) {
    static_assert(sizeof...(each) <= most, "too many keywords for one call");
  }
  bool prepare() override;
  Name* names[most];
  Py_ssize_t count;
  PyObject* tuple = nullptr;
};

template <Literal... names>
inline Keywords kw{&name_of<names>...};

// A constant object made once; `int_<1>` is the integer 1.
struct Constant : Handle, Prepared {
  explicit Constant(PyObject* (*make)()) : make(make) {}
  bool prepare() override;
  PyObject* (*make)();
};

template <long value>
inline Constant int_{[] { return PyLong_FromLong(value); }};

template <double value>
inline Constant float_{[] { return PyFloat_FromDouble(value); }};

// The source line of the statement being run, for the traceback entry.
class Line {
 public:
  explicit Line(int& current) : current_(current) {}
  void operator()(int line) const { current_ = line; }
  int current() const { return current_; }

 private:
  int& current_;
};

// Lookups in the running module.
Ref global(const Name& name);      // name, from the globals, else the builtins
Handle builtin(const Name& name);  // the builtin cached at module execution
bool assertions_enabled();         // __debug__ when the module was executed
[[noreturn]] void raise_new(PyObject* exception_class);
[[noreturn]] void raise_assertion();
[[noreturn]] void raise_exception(Handle exception);  // raise exception (instance or class)
// A local variable, read where a path (a suppressed exception) may have left
// it unassigned.
Handle assigned(const Ref& variable, const char* name);
void unpack(Handle iterable, Ref* targets, Py_ssize_t count);

// a, b = iterable
template <class... Targets>
void unpack(Handle iterable, Targets&... targets) {
  Ref values[sizeof...(targets)];
  unpack(iterable, values, sizeof...(targets));
  Py_ssize_t index = 0;
  ((targets = std::move(values[index++])), ...);
}

// try: ... except classes: handler. Made first thing in the handler's
// `catch (const Raised&)` block: `match` re-raises the exception, from the
// line that raised it, unless it is an instance of `classes`. While the
// object lives the exception is the one being handled, so that one raised
// in the handler gets it as its __context__, as in Python.
class Caught {
 public:
  explicit Caught(Line& at);
  Caught(const Caught&) = delete;
  ~Caught();
  void match(Handle classes);

 private:
  Line& at_;
  int raised_at_;
  Ref exception_;
  Ref previously_handled_;
};

// with manager: body. Enters on the `with` line, which the exit also reports.
class Context {
 public:
  explicit Context(Handle manager);
  void exit();                  // after the body
  void exit_raising(Line& at);  // in a catch block: re-raises unless __exit__ suppresses
 private:
  Ref exit_;
};

template <class Statements>
void with(Handle manager, Line& at, Statements body) {
  int line = at.current();
  Context context(manager);
  try {
    body();
  } catch (const Raised&) {
    at(line);
    context.exit_raising(at);
    return;
  }
  at(line);
  context.exit();
}

// for target in iterable: the iterator, then each step of it, false at the
// end. A step first handles pending signals, as the interpreter does at the
// jump back to the loop's head: on the line the body ran last (on the first
// step, the loop's own, as after the call that made the iterable). Then it
// moves to the loop's `line`.
Ref iterate(Handle iterable);
bool next(Handle iterator, Ref& target, Line& at, int line);

// The static entry of a function: what the frame needs to create it.
struct FunctionDef {
  const char* name;
  int line;              // the line of its `def`
  const char* varnames;  // parameters then locals, separated by spaces
  const char* doc;
  vectorcallfunc entry;
  int argcount;
  int optional;  // the last parameters that default to None
};

namespace detail {
bool bind(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
          int count, PyObject** bound);
PyObject* fail(PyObject* function, int line);

template <class Body>
struct Arity;
template <class... Params>
struct Arity<Ref (*)(Line&, Params...)> {
  static constexpr int value = sizeof...(Params);
};

template <auto body, std::size_t... I>
PyObject* run(PyObject* function, PyObject* const* args, std::index_sequence<I...>) {
  int current = 0;
  // Calls between compiled functions never pass through the interpreter's
  // own depth check.
  if (Py_EnterRecursiveCall(" while calling a Python object"))
    return nullptr;
  try {
    Line at{current};
    PyObject* result = body(at, Handle(args[I])...).release();
    Py_LeaveRecursiveCall();
    return result;
  } catch (...) {
    Py_LeaveRecursiveCall();
    return fail(function, current);
  }
}

template <auto body>
PyObject* entry(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  constexpr int count = Arity<decltype(body)>::value;
  PyObject* bound[count ? count : 1];
  if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != count) {
    if (!bind(function, args, nargsf, kwnames, count, bound))
      return nullptr;
    args = bound;
  }
  return run<body>(function, args, std::make_index_sequence<count>());
}
}  // namespace detail

// def name(varnames...): body
template <auto body>
constexpr FunctionDef def(const char* name, int line, const char* varnames,
                          const char* doc = nullptr, int optional = 0) {
  return {name,    line, varnames, doc, &detail::entry<body>, detail::Arity<decltype(body)>::value,
          optional};
}

// What a class statement needs besides its bases, which the module body
// evaluates where the statement stands.
struct ClassDef {
  const char* name;
  int line;
  const char* doc;
  std::initializer_list<FunctionDef> methods;
};

// The statements of a module body, run once at module execution.
class Body {
 public:
  explicit Body(int& current) : at(current) {}
  Line at;
  void import(const Name& module, const Name& as);  // import module as as
  void import(const Name& module) { import(module, module); }
  void import_star(const char* module);  // from module import *
  void define_class(const ClassDef& definition, Args bases);
  void define_function(const FunctionDef& definition);
  void assign(const Name& name, Handle value);  // name = value
};

struct ModuleDef {
  const char* name;    // last component of the dotted name
  const char* dotted;  // the full dotted name
  const char* path;    // the source path shown in tracebacks
  std::initializer_list<Name*> builtins;
  bool has_assertions;
  void (*body)(Body&);
};

// The value of a module's PyInit function.
PyObject* init_module(const ModuleDef& definition);

}  // namespace velmora

using velmora::operator""_n;
