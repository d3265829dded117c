// velmora.sorvane: one time step of an Elman recurrent layer on a batch.
#include "velmora.hpp"

using namespace velmora;

namespace {

// The key of `[:, None]`, which turns a bias vector into an (H, 1) column.
Constant column{
    [] { return Py_BuildValue("(NO)", PySlice_New(nullptr, nullptr, nullptr), Py_None); }};

Ref RNNCell_init(Line& at, Handle self, Handle input_size, Handle hidden_size) {
  Ref h, d;
  at(10), self.set("input_size"_n, input_size);
  at(11), self.set("hidden_size"_n, hidden_size);
  // Tanh is looked up in module globals, which the star import of velmora.nn.activation fills, and
  // is instantiated with no arguments.
  at(14), self.set("activation"_n, global("Tanh"_n)({}));
  at(17), h = self.get("hidden_size"_n);
  at(18), d = self.get("input_size"_n);
  // Drawn in this order so that a seeded generator reproduces every parameter.
  at(21), self.set("W_ih"_n, global("np"_n).get("random"_n).method("randn"_n)({h, d}));
  at(22), self.set("W_hh"_n, global("np"_n).get("random"_n).method("randn"_n)({h, h}));
  at(23), self.set("b_ih"_n, global("np"_n).get("random"_n).method("randn"_n)({h}));
  at(24), self.set("b_hh"_n, global("np"_n).get("random"_n).method("randn"_n)({h}));
  // The shape is wrapped in a tuple because np.zeros takes the whole shape as one argument,
  // whereas randn takes each dimension separately.
  at(27), self.set("dW_ih"_n, global("np"_n).method("zeros"_n)({tuple({h, d})}));
  at(28), self.set("dW_hh"_n, global("np"_n).method("zeros"_n)({tuple({h, h})}));
  at(30), self.set("db_ih"_n, global("np"_n).method("zeros"_n)({h}));
  at(31), self.set("db_hh"_n, global("np"_n).method("zeros"_n)({h}));
  return none();
}

// Replaces only the parameters and leaves sizes and gradient buffers as they are, so the arrays
// passed in need shapes (H, D), (H, H), (H,) and (H,) to line up with forward and backward.
Ref RNNCell_init_weights(Line& at, Handle self, Handle W_ih, Handle W_hh, Handle b_ih,
                         Handle b_hh) {
  at(34), self.set("W_ih"_n, W_ih);
  at(35), self.set("W_hh"_n, W_hh);
  at(36), self.set("b_ih"_n, b_ih);
  at(37), self.set("b_hh"_n, b_hh);
  return none();
}

// New arrays rather than clearing in place: a caller may still hold the old ones.
Ref RNNCell_zero_grad(Line& at, Handle self) {
  Ref d, h;
  // Sizes are reread from the instance so the new buffers take the same shapes that __init__
  // created.
  at(40), d = self.get("input_size"_n);
  at(41), h = self.get("hidden_size"_n);
  at(42), self.set("dW_ih"_n, global("np"_n).method("zeros"_n)({tuple({h, d})}));
  at(43), self.set("dW_hh"_n, global("np"_n).method("zeros"_n)({tuple({h, h})}));
  at(44), self.set("db_ih"_n, global("np"_n).method("zeros"_n)({h}));
  at(45), self.set("db_hh"_n, global("np"_n).method("zeros"_n)({h}));
  return none();
}

// Dispatches through attribute lookup, so if a subclass overrides forward, that override is the
// one called.
Ref RNNCell_call(Line& at, Handle self, Handle x, Handle h_prev_t) {
  return at(48), self.method("forward"_n)({x, h_prev_t});
}

// The sum is formed hidden-major, (H, B), so that the biases broadcast as
// columns; the activation output is transposed back to batch-major.
Ref RNNCell_forward(Line& at, Handle self, Handle x, Handle h_prev_t) {
  Ref h_t;
  // Keeps the latest input on the instance; each call overwrites the previous one.
  at(68), self.set("x"_n, x);
  // With batch 4, input 3 and hidden 5, W_ih (5,3) @ x.T (3,4) gives (5,4), and b_ih[:, None]
  // (5,1) broadcasts across the 4 columns. The W_hh term and b_hh work the same way, and the final
  // .T returns (4,5).
  at(69), h_t = self.get("activation"_n)
                    .method("forward"_n)({self.get("W_ih"_n)
                                              .matmul(x.get("T"_n))
                                              .add(self.get("b_ih"_n).item(column))
                                              .add(self.get("W_hh"_n).matmul(h_prev_t.get("T"_n)))
                                              .add(self.get("b_hh"_n).item(column))})
                    .get("T"_n);
  return h_t;
}

// Parameter gradients are averaged over the batch; the input gradients are not.
Ref RNNCell_backward(Line& at, Handle self, Handle delta, Handle h_t, Handle h_prev_l,
                     Handle h_prev_t) {
  Ref batch_size, dz, dx, dh_prev_t;
  // The batch size comes from delta's first dimension, so the averaging follows delta rather than
  // x.
  at(104), batch_size = delta.get("shape"_n).item(int_<0>);
  // The activation's backward receives the cell output h_t alongside delta and yields dz of shape
  // (B, H).
  at(108), dz = self.get("activation"_n).method("backward"_n)({delta, h_t});
  // dz.T (H,B) @ h_prev_l (B,D) gives (H,D), matching dW_ih. Results add onto the existing
  // gradients, which therefore accumulate across calls until zero_grad replaces them.
  at(111), self.set("dW_ih"_n,
                    self.get("dW_ih"_n).iadd(dz.get("T"_n).matmul(h_prev_l).truediv(batch_size)));
  at(112), self.set("dW_hh"_n,
                    self.get("dW_hh"_n).iadd(dz.get("T"_n).matmul(h_prev_t).truediv(batch_size)));
  // Summing dz over axis 0 collapses the batch to shape (H,). Both bias gradients get the same
  // value because both biases enter the sum in the same way.
  at(113),
      self.set("db_ih"_n,
               self.get("db_ih"_n).iadd(
                   global("np"_n).method("sum"_n)({dz, int_<0>}, kw<"axis">).truediv(batch_size)));
  at(114),
      self.set("db_hh"_n,
               self.get("db_hh"_n).iadd(
                   global("np"_n).method("sum"_n)({dz, int_<0>}, kw<"axis">).truediv(batch_size)));
  // dz (B,H) @ W_ih (H,D) gives (B,D), the derivative for the previous layer, computed with the
  // current weights.
  at(117), dx = dz.matmul(self.get("W_ih"_n));
  at(118), dh_prev_t = dz.matmul(self.get("W_hh"_n));
  // Returned as a Python tuple so callers can unpack dx and dh_prev_t.
  return at(121), tuple({dx, dh_prev_t});
}

constexpr const char* forward_doc = R"(
        RNN Cell forward (single time step).
        -----
        Input (see writeup for explanation)
        x: (batch_size, input_size)
            input at the current time step

        h_prev_t: (batch_size, hidden_size)
            hidden state at the previous time step and current layer
        -----
        Returns
        h_t: (batch_size, hidden_size)
            hidden state at the current time step and current layer
        )";

constexpr const char* backward_doc = R"(
        RNN Cell backward (single time step).

        -----
        Input (see writeup for explanation)
        
        delta: (batch_size, hidden_size)
                Gradient w.r.t the current hidden layer

        h_t: (batch_size, hidden_size)
            Hidden state of the current time step and the current layer

        h_prev_l: (batch_size, input_size)
                    Hidden state at the current time step and previous layer

        h_prev_t: (batch_size, hidden_size)
                    Hidden state at previous time step and current layer

        ------
        Returns

        dx: (batch_size, input_size)
            Derivative w.r.t.  the current time step and previous layer

        dh_prev_t: (batch_size, hidden_size)
            Derivative w.r.t.  the previous time step and current layer

        )";

// Each def binds a function to its Python method name together with a space-separated list of its
// parameter and local names.
const ClassDef RNNCell{
    .name = "RNNCell",
    .line = 5,
    .doc = "RNN Cell class.",
    .methods = {
        def<RNNCell_init>("__init__", 8, "self input_size hidden_size h d"),
        def<RNNCell_init_weights>("init_weights", 33, "self W_ih W_hh b_ih b_hh"),
        def<RNNCell_zero_grad>("zero_grad", 39, "self d h"),
        def<RNNCell_call>("__call__", 47, "self x h_prev_t"),
        def<RNNCell_forward>("forward", 50, "self x h_prev_t h_t", forward_doc),
        def<RNNCell_backward>("backward", 75,
                              "self delta h_t h_prev_l h_prev_t batch_size dz dx dh_prev_t",
                              backward_doc),
    }};

void module_body(Body& m) {
  // numpy must be bound as np before any method runs, because every method reaches it through
  // module globals.
  m.at(1), m.import("numpy"_n, "np"_n);
  m.at(2), m.import_star("velmora.nn.activation");
  m.at(5), m.define_class(RNNCell, {builtin("object"_n)});
}

const ModuleDef sorvane{
    .name = "sorvane",
    .dotted = "velmora.sorvane",
    .path = "velmora/sorvane.py",
    .builtins = {&"object"_n},
    .has_assertions = false,
    .body = module_body,
};

}  // namespace

// CPython calls this function on import, so its name must end in the module name sorvane.
PyMODINIT_FUNC PyInit_sorvane() { return init_module(sorvane); }
