// velmora.nn.activation: elementwise activations that keep their last output
// for the backward step.
#include "velmora.hpp"

using namespace velmora;

namespace {

// None marks that forward has not run; backward raises RuntimeError while it stays None.
Ref Sigmoid_init(Line& at, Handle self) {
  at(20), self.set("state"_n, Py_None);
  return none();
}

// e = exp(-|z|) never overflows; its one possible flag, underflow far in the
// tails, is silenced on retry when the caller's np.errstate makes it raise.
Ref Sigmoid_forward(Line& at, Handle self, Handle z) {
  Ref e, state;
  try {
    at(30), e = global("np"_n).method("exp"_n)(
                {global("np"_n).method("copysign"_n)({z, global("_MINUS_ONE"_n)})});
  } catch (const Raised&) {
    Caught caught(at);
    at(31), caught.match(global("FloatingPointError"_n));
    at(32), with(global("np"_n).method("errstate"_n)({"ignore"_n}, kw<"under">), at, [&] {
      at(33), e = global("np"_n).method("exp"_n)(
                  {global("np"_n).method("copysign"_n)({z, global("_MINUS_ONE"_n)})});
    });
  }
  // For z >= 0, heaviside gives 1 and e = exp(-z) <= 1, so the maximum is 1 and the result is 1 /
  // (1 + exp(-z)); for z < 0 it gives 0 and the result is e / (1 + e). At z = -2, e is about
  // 0.1353 and the output about 0.1192; at z = 0, heaviside's second argument makes the output
  // 0.5.
  at(34), state = global("np"_n).method("maximum"_n)(
              {assigned(e, "e"), global("np"_n).method("heaviside"_n)({z, global("_ONE"_n)})});
  // The in-place add changes only e, which exp created, never z or the read-only _ONE; state
  // already holds the maximum as a separate array.
  at(35), e = e.iadd(global("_ONE"_n));
  at(36), state = state.itruediv(e);
  at(37), self.set("state"_n, state);
  return at(38), state;
}

// Uses the stored output s for grad * s * (1 - s); at s = 0.5 that is grad * 0.25.
Ref Sigmoid_backward(Line& at, Handle self, Handle grad) {
  Ref state;
  at(41), state = self.get("state"_n);
  if (at(42), state.ptr() == Py_None)
    at(43),
        raise_exception(global("RuntimeError"_n)({"Sigmoid.backward() called before forward()"_n}));
  return at(44), grad.mul(state).mul(state.rsub_from(float_<1.0>));
}

// Same None marker as Sigmoid; Tanh.backward only falls back to it when no state is passed.
Ref Tanh_init(Line& at, Handle self) {
  at(51), self.set("state"_n, Py_None);
  return none();
}

// The returned value is the stored attribute, the same array backward reads when no state is
// given.
Ref Tanh_forward(Line& at, Handle self, Handle z) {
  at(54), self.set("state"_n, global("np"_n).method("tanh"_n)({z}));
  return at(55), self.get("state"_n);
}

// A caller that keeps the activation output itself, possibly in another
// layout than the last forward's, passes it as `state`.
Ref Tanh_backward(Line& at, Handle self, Handle grad, Handle given_state) {
  Ref state = Ref::borrow(given_state);
  if (at(60), state.ptr() == Py_None) {
    at(61), state = self.get("state"_n);
    if (at(62), state.ptr() == Py_None)
      at(63), raise_exception(global("RuntimeError"_n)(
                  {"Tanh.backward() called without state before forward()"_n}));
  }
  // Applies grad * (1 - state**2); a state of 0.5 gives grad * 0.75.
  return at(64), grad.mul(state.pow(int_<2>).rsub_from(float_<1.0>));
}

const ClassDef Sigmoid{.name = "Sigmoid",
                       .line = 16,
                       .doc = "Logistic function 1 / (1 + exp(-z)), elementwise.",
                       .methods = {
                           def<Sigmoid_init>("__init__", 19, "self"),
                           def<Sigmoid_forward>("forward", 22, "self z e state"),
                           def<Sigmoid_backward>("backward", 40, "self grad state"),
                       }};

const ClassDef Tanh{.name = "Tanh",
                    .line = 47,
                    .doc = "Hyperbolic tangent, elementwise.",
                    .methods = {
                        def<Tanh_init>("__init__", 50, "self"),
                        def<Tanh_forward>("forward", 53, "self z"),
                        def<Tanh_backward>("backward", 57, "self grad state", nullptr, 1),
                    }};

void module_body(Body& m) {
  m.at(3), m.assign("__doc__"_n,
                    "Elementwise activations that remember their last output for "
                    "the backward step."_n);
  m.at(5), m.import("numpy"_n, "np"_n);
  m.at(7), m.assign("__all__"_n, list({"Sigmoid"_n, "Tanh"_n}));
  // Kept as one-element arrays shared by every Sigmoid call; the next lines make both read-only so
  // an in-place operation cannot change them.
  m.at(11), m.assign("_ONE"_n, global("np"_n).method("array"_n)({float_<1.0>}));
  m.at(12), m.assign("_MINUS_ONE"_n, global("np"_n).method("array"_n)({float_<-1.0>}));
  m.at(13), global("_ONE"_n).get("flags"_n).set("writeable"_n, Py_False);
  m.at(13), global("_MINUS_ONE"_n).get("flags"_n).set("writeable"_n, Py_False);
  m.at(16), m.define_class(Sigmoid, {});
  m.at(47), m.define_class(Tanh, {});
}

const ModuleDef activation{
    .name = "activation",
    .dotted = "velmora.nn.activation",
    .path = "velmora/nn/activation.py",
    .builtins = {},
    .has_assertions = false,
    .body = module_body,
};

}  // namespace

PyMODINIT_FUNC PyInit_activation() { return init_module(activation); }
