// velmora.nn.loss: the loss interface and the softmax cross-entropy loss.
#include "velmora.hpp"

using namespace velmora;

namespace {

// All three start as None and are only replaced by a subclass's forward.
Ref Criterion_init(Line& at, Handle self) {
  at(19), self.set("logits"_n, Py_None);
  at(20), self.set("labels"_n, Py_None);
  at(21), self.set("loss"_n, Py_None);
  return none();
}

Ref Criterion_call(Line& at, Handle self, Handle x, Handle y) {
  return at(24), self.method("forward"_n)({x, y});
}

// Subclasses override this; the base raises NotImplementedError whatever it is given.
Ref Criterion_forward(Line& at, Handle, Handle, Handle) {
  at(27), raise_new(PyExc_NotImplementedError);
}

Ref Criterion_derivative(Line& at, Handle) { at(30), raise_new(PyExc_NotImplementedError); }

// The base initializer sets logits, labels and loss to None.
Ref SoftmaxCrossEntropy_init(Line& at, Handle self) {
  at(38), super(global("SoftmaxCrossEntropy"_n), self).method("__init__"_n)({});
  return none();
}

// Scores are shifted by each row's maximum before exp, and the loss is taken
// from the log-softmax, so that every finite score gives a finite result.
// The shift and the row sums are computed once and held here, not as locals
// of the method (its code object lists the Python locals alone).
Ref SoftmaxCrossEntropy_forward(Line& at, Handle self, Handle x, Handle y) {
  Ref exps, shift, sums;
  // Inputs are kept on the instance; batch_size comes from the first axis of the labels.
  at(49), self.set("logits"_n, x);
  at(50), self.set("labels"_n, y);
  at(51), self.set("batch_size"_n, self.get("labels"_n).get("shape"_n).item(int_<0>));
  // Subtracting the row maximum keeps every exponent at or below 0. A row [1000, 1001] shifts to
  // [-1, 0], giving exps [0.3679, 1] and a sum of 1.3679, where exp(1000) alone would overflow.
  at(52), exps = global("np"_n).method("exp"_n)(
              {shift = self.get("logits"_n)
                           .sub(global("np"_n).method("max"_n)(
                               {self.get("logits"_n), int_<-1>, True()}, kw<"axis", "keepdims">))});
  // The softmax for that row is [0.2689, 0.7311]; backward reads it from this attribute.
  at(53), self.set("softmax"_n, exps.truediv(sums = exps.method("sum"_n)({int_<1>, True()},
                                                                         kw<"axis", "keepdims">)));
  // Each row's loss is the labels times minus the log-softmax shift - log(sums); for the row above
  // with one-hot label [0, 1] that is -(0 - log 1.3679), about 0.3133, one value per row.
  at(54), self.set("loss"_n, global("np"_n).method("sum"_n)(
                                 {global("np"_n).method("multiply"_n)(
                                      {self.get("labels"_n),
                                       shift.sub(global("np"_n).method("log"_n)({sums})).neg()}),
                                  int_<1>},
                                 kw<"axis">));
  return at(56), self.get("loss"_n);
}

// Returns softmax minus labels per row, not divided by batch_size; the example row gives [0.2689,
// -0.2689]. It needs forward to have set softmax and labels first.
Ref SoftmaxCrossEntropy_backward(Line& at, Handle self) {
  at(64), self.set("gradient"_n, self.get("softmax"_n).sub(self.get("labels"_n)));
  return at(66), self.get("gradient"_n);
}

constexpr const char* forward_doc = R"(
        Argument:
            x (np.array): (batch size, 10)
            y (np.array): (batch size, 10)
        Return:
            out (np.array): (batch size, )
        )";

constexpr const char* backward_doc = R"(
        Return:
            out (np.array): (batch size, 10)
        )";

const ClassDef Criterion{.name = "Criterion",
                         .line = 11,
                         .doc = "\n    Interface for loss functions.\n    ",
                         .methods = {
                             def<Criterion_init>("__init__", 18, "self"),
                             def<Criterion_call>("__call__", 23, "self x y"),
                             def<Criterion_forward>("forward", 26, "self x y"),
                             def<Criterion_derivative>("derivative", 29, "self"),
                         }};

const ClassDef SoftmaxCrossEntropy{
    .name = "SoftmaxCrossEntropy",
    .line = 32,
    .doc = "\n    Softmax loss\n    ",
    .methods = {
        def<SoftmaxCrossEntropy_init>("__init__", 37, "self"),
        def<SoftmaxCrossEntropy_forward>("forward", 40, "self x y exps", forward_doc),
        def<SoftmaxCrossEntropy_backward>("backward", 58, "self", backward_doc),
    }};

// Criterion is defined first because SoftmaxCrossEntropy's base is looked up as a global when its
// class is made.
void module_body(Body& m) {
  m.at(4), m.import("numpy"_n, "np"_n);
  m.at(5), m.import("os"_n);
  m.at(11), m.define_class(Criterion, {builtin("object"_n)});
  m.at(32), m.define_class(SoftmaxCrossEntropy, {global("Criterion"_n)});
}

const ModuleDef loss{
    .name = "loss",
    .dotted = "velmora.nn.loss",
    .path = "velmora/nn/loss.py",
    .builtins = {&"object"_n, &"super"_n},
    .has_assertions = false,
    .body = module_body,
};

}  // namespace

PyMODINIT_FUNC PyInit_loss() { return init_module(loss); }
