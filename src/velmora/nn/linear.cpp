// velmora.nn.linear: the fully connected layer y = x @ W.T + b.
#include "velmora.hpp"

using namespace velmora;

namespace {

// W has shape (out_features, in_features) and dW matches it, so each backward adds a same-shaped
// product; x stays None until forward, which backward checks. With in_features 4, the normals are
// divided by 2.
Ref Linear_init(Line& at, Handle self, Handle in_features, Handle out_features) {
  at(27), self.set("in_features"_n, in_features);
  at(28), self.set("out_features"_n, out_features);
  at(29), self.set("W"_n, global("np"_n)
                              .get("random"_n)
                              .method("randn"_n)({out_features, in_features})
                              .truediv(global("np"_n).method("sqrt"_n)({in_features})));
  at(30), self.set("b"_n, global("np"_n).method("zeros"_n)({out_features}));
  at(31), self.set("dW"_n, global("np"_n).method("zeros"_n)({tuple({out_features, in_features})}));
  at(32), self.set("db"_n, global("np"_n).method("zeros"_n)({out_features}));
  at(33), self.set("x"_n, Py_None);
  return none();
}

// Delegates to forward, so layer(x) and layer.forward(x) store the same x.
Ref Linear_call(Line& at, Handle self, Handle x) { return at(36), self.method("forward"_n)({x}); }

// The stored array is what backward multiplies into dW. A (batch, in_features) input times W.T of
// (in_features, out_features) gives (batch, out_features), and b broadcasts over the rows.
Ref Linear_forward(Line& at, Handle self, Handle x) {
  at(39), self.set("x"_n, global("np"_n).method("asarray"_n)({x}));
  return at(40), self.get("x"_n).matmul(self.get("W"_n).get("T"_n)).add(self.get("b"_n));
}

// A single vector, or any leading axes, counts as a batch of rows.
Ref Linear_backward(Line& at, Handle self, Handle given_grad) {
  Ref grad = Ref::borrow(given_grad), g, x;
  if (at(44), self.get("x"_n).ptr() == Py_None)
    at(45),
        raise_exception(global("RuntimeError"_n)({"Linear.backward() called before forward()"_n}));
  at(46), grad = global("np"_n).method("asarray"_n)({grad});
  // Both arrays become 2-D with rows as samples: a grad of (3,) becomes (1, 3) and an x of (2, 5,
  // 4) becomes (10, 4), so g.T @ x is (out_features, in_features) like dW.
  at(48), g = grad.method("reshape"_n)({int_<-1>, grad.get("shape"_n).item(int_<-1>)});
  at(49), x = self.get("x"_n).method("reshape"_n)(
              {int_<-1>, self.get("x"_n).get("shape"_n).item(int_<-1>)});
  at(50), self.set("dW"_n, self.get("dW"_n).iadd(g.get("T"_n).matmul(x)));
  // Sums the gradient over all rows, so db gets one value per output feature.
  at(51), self.set("db"_n, self.get("db"_n).iadd(g.method("sum"_n)({int_<0>}, kw<"axis">)));
  // Uses the unflattened grad, so the result keeps its leading axes: (3,) @ W of (3, 4) gives
  // (4,). It reads W as it is now, not as it was during forward.
  return at(52), grad.matmul(self.get("W"_n));
}

const ClassDef Linear{
    .name = "Linear",
    .line = 25,
    .doc = nullptr,
    .methods = {
        def<Linear_init>("__init__", 26, "self in_features out_features"),
        def<Linear_call>("__call__", 35, "self x"),
        def<Linear_forward>("forward", 38, "self x"),
        def<Linear_backward>("backward", 42, "self grad g x",
                             "Accumulate dW, db for the last forward and return dL/dx."),
    }};

constexpr const char* module_doc = R"(Fully connected layer ``y = x @ W.T + b``.

``Linear(in_features, out_features)`` makes exactly one draw from NumPy's
global generator::

    W = np.random.randn(out_features, in_features) / np.sqrt(in_features)

that is, out_features * in_features standard normals, filled row by row and
scaled by 1/sqrt(in_features).  The bias ``b`` starts at zeros and is not
drawn.  Every later draw from the global generator is shifted by this one.

``W`` is laid out (out_features, in_features) and ``b`` is (out_features,).
Inputs are (batch, in_features) or a single (in_features,) vector; the
gradients ``dW`` and ``db`` start at zero and accumulate over ``backward``
calls until the caller replaces them.
)";

void module_body(Body& m) {
  // The docstring is built from the C string at import and set as the module's __doc__.
  m.at(3), m.assign("__doc__"_n, checked(PyUnicode_FromString(module_doc)));
  m.at(20), m.import("numpy"_n, "np"_n);
  m.at(22), m.assign("__all__"_n, list({"Linear"_n}));
  m.at(25), m.define_class(Linear, {});
}

const ModuleDef linear{
    .name = "linear",
    .dotted = "velmora.nn.linear",
    .path = "velmora/nn/linear.py",
    .builtins = {},
    .has_assertions = false,
    .body = module_body,
};

}  // namespace

PyMODINIT_FUNC PyInit_linear() { return init_module(linear); }
