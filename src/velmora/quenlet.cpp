// velmora.quenlet: one time step of a gated recurrent unit on single vectors.
#include "velmora.hpp"

using namespace velmora;

namespace {

// `assert condition`, which raises AssertionError without a message.
void check(bool condition) {
  // Only raises when the condition is false; the caller decides whether the check runs at all.
  if (!condition)
    raise_assertion();
}

// Input-side weights are (h, d), hidden-side weights (h, h) and biases (h,); with input_size 3 and
// hidden_size 2, Wrx is 2 by 3 and Wrh is 2 by 2. Each accumulator gets its parameter's shape so
// that backward's outer products add into it.
Ref GRUCell_init(Line& at, Handle self, Handle input_size, Handle hidden_size) {
  Ref h, d;
  at(9), self.set("d"_n, input_size);
  at(10), self.set("h"_n, hidden_size);
  at(11), h = self.get("h"_n);
  at(12), d = self.get("d"_n);
  at(13), self.set("x_t"_n, int_<0>);
  // Drawn in this order so that a seeded generator reproduces every parameter.
  at(15), self.set("Wrx"_n, global("np"_n).get("random"_n).method("randn"_n)({h, d}));
  at(16), self.set("Wzx"_n, global("np"_n).get("random"_n).method("randn"_n)({h, d}));
  at(17), self.set("Wnx"_n, global("np"_n).get("random"_n).method("randn"_n)({h, d}));
  at(19), self.set("Wrh"_n, global("np"_n).get("random"_n).method("randn"_n)({h, h}));
  at(20), self.set("Wzh"_n, global("np"_n).get("random"_n).method("randn"_n)({h, h}));
  at(21), self.set("Wnh"_n, global("np"_n).get("random"_n).method("randn"_n)({h, h}));
  at(23), self.set("brx"_n, global("np"_n).get("random"_n).method("randn"_n)({h}));
  at(24), self.set("bzx"_n, global("np"_n).get("random"_n).method("randn"_n)({h}));
  at(25), self.set("bnx"_n, global("np"_n).get("random"_n).method("randn"_n)({h}));
  at(27), self.set("brh"_n, global("np"_n).get("random"_n).method("randn"_n)({h}));
  at(28), self.set("bzh"_n, global("np"_n).get("random"_n).method("randn"_n)({h}));
  at(29), self.set("bnh"_n, global("np"_n).get("random"_n).method("randn"_n)({h}));
  // Gradient accumulators: backward only ever adds into them.
  at(31), self.set("dWrx"_n, global("np"_n).method("zeros"_n)({tuple({h, d})}));
  at(32), self.set("dWzx"_n, global("np"_n).method("zeros"_n)({tuple({h, d})}));
  at(33), self.set("dWnx"_n, global("np"_n).method("zeros"_n)({tuple({h, d})}));
  at(35), self.set("dWrh"_n, global("np"_n).method("zeros"_n)({tuple({h, h})}));
  at(36), self.set("dWzh"_n, global("np"_n).method("zeros"_n)({tuple({h, h})}));
  at(37), self.set("dWnh"_n, global("np"_n).method("zeros"_n)({tuple({h, h})}));
  at(39), self.set("dbrx"_n, global("np"_n).method("zeros"_n)({h}));
  at(40), self.set("dbzx"_n, global("np"_n).method("zeros"_n)({h}));
  at(41), self.set("dbnx"_n, global("np"_n).method("zeros"_n)({h}));
  at(43), self.set("dbrh"_n, global("np"_n).method("zeros"_n)({h}));
  at(44), self.set("dbzh"_n, global("np"_n).method("zeros"_n)({h}));
  at(45), self.set("dbnh"_n, global("np"_n).method("zeros"_n)({h}));
  // Separate gate objects: each backward relies on its own last forward.
  at(47), self.set("r_act"_n, global("Sigmoid"_n)({}));
  at(48), self.set("z_act"_n, global("Sigmoid"_n)({}));
  // Tanh for the candidate n; backward passes n back to it explicitly.
  at(49), self.set("h_act"_n, global("Tanh"_n)({}));
  return none();
}

// Replaces all twelve parameters and leaves the accumulators and gate objects alone; shapes are
// not checked here, only in forward when assertions run.
Ref GRUCell_init_weights(Line& at, Handle self, Handle Wrx, Handle Wzx, Handle Wnx, Handle Wrh,
                         Handle Wzh, Handle Wnh, Handle brx, Handle bzx, Handle bnx, Handle brh,
                         Handle bzh, Handle bnh) {
  at(54), self.set("Wrx"_n, Wrx);
  at(55), self.set("Wzx"_n, Wzx);
  at(56), self.set("Wnx"_n, Wnx);
  at(57), self.set("Wrh"_n, Wrh);
  at(58), self.set("Wzh"_n, Wzh);
  at(59), self.set("Wnh"_n, Wnh);
  at(60), self.set("brx"_n, brx);
  at(61), self.set("bzx"_n, bzx);
  at(62), self.set("bnx"_n, bnx);
  at(63), self.set("brh"_n, brh);
  at(64), self.set("bzh"_n, bzh);
  at(65), self.set("bnh"_n, bnh);
  return none();
}

// Delegates to forward, so cell(x, h) also stores the step state.
Ref GRUCell_call(Line& at, Handle self, Handle x, Handle h_prev_t) {
  return at(68), self.method("forward"_n)({x, h_prev_t});
}

// The step state (x, hidden, r, z, n) stays on the instance for backward.
// The reset gate scales the whole hidden-side candidate term, bias included.
Ref GRUCell_forward(Line& at, Handle self, Handle x, Handle h_prev_t) {
  Ref h_t;
  at(87), self.set("x"_n, x);
  // Both inputs are stored as given; backward reads x and hidden from these attributes.
  at(88), self.set("hidden"_n, h_prev_t);
  // r = sigmoid(Wrx x + Wrh h + brh + brx), each product a matrix-vector dot giving an (h,)
  // vector.
  at(93),
      self.set(
          "r"_n,
          self.get("r_act"_n).method("forward"_n)(
              {global("np"_n)
                   .method("dot"_n)({self.get("Wrx"_n), self.get("x"_n)})
                   .add(global("np"_n).method("dot"_n)({self.get("Wrh"_n), self.get("hidden"_n)}))
                   .add(self.get("brh"_n))
                   .add(self.get("brx"_n))}));
  // z uses the same form with its own weights and its own Sigmoid object, so z_act keeps z for
  // backward while r_act keeps r.
  at(94),
      self.set(
          "z"_n,
          self.get("z_act"_n).method("forward"_n)(
              {global("np"_n)
                   .method("dot"_n)({self.get("Wzx"_n), self.get("x"_n)})
                   .add(global("np"_n).method("dot"_n)({self.get("Wzh"_n), self.get("hidden"_n)}))
                   .add(self.get("bzh"_n))
                   .add(self.get("bzx"_n))}));
  // n = tanh(Wnx x + r * (Wnh h + bnh) + bnx); r must already be stored, which is why r is
  // computed first.
  at(95),
      self.set("n"_n, self.get("h_act"_n).method("forward"_n)(
                          {global("np"_n)
                               .method("dot"_n)({self.get("Wnx"_n), self.get("x"_n)})
                               .add(self.get("r"_n).mul(
                                   global("np"_n)
                                       .method("dot"_n)({self.get("Wnh"_n), self.get("hidden"_n)})
                                       .add(self.get("bnh"_n))))
                               .add(self.get("bnx"_n))}));
  // h_t = (1 - z) * n + z * h, so z near 1 keeps the old state. With z = 0.25, n = 0.8 and h =
  // 0.4, h_t is 0.6 + 0.1 = 0.7.
  at(96), h_t = self.get("z"_n)
                    .rsub_from(int_<1>)
                    .mul(self.get("n"_n))
                    .add(self.get("z"_n).mul(self.get("hidden"_n)));
  // The checks run after the step is computed, so a shape that NumPy broadcasts, such as a batch
  // of inputs, only fails here and only when assertions are on; every vector must be 1-D with
  // length d or h.
  if (assertions_enabled()) {
    at(98), check(self.get("x"_n).get("shape"_n).equals(tuple({self.get("d"_n)})));
    at(99), check(self.get("hidden"_n).get("shape"_n).equals(tuple({self.get("h"_n)})));
    at(101), check(self.get("r"_n).get("shape"_n).equals(tuple({self.get("h"_n)})));
    at(102), check(self.get("z"_n).get("shape"_n).equals(tuple({self.get("h"_n)})));
    at(103), check(self.get("n"_n).get("shape"_n).equals(tuple({self.get("h"_n)})));
    at(104), check(h_t.get("shape"_n).equals(tuple({self.get("h"_n)})));
  }
  return h_t;
}

// Gradients are added into the accumulators, never assigned, so that a
// training loop sums them over every step of a sequence.
Ref GRUCell_backward(Line& at, Handle self, Handle delta) {
  Ref dL_dz, dz, dL_dn, dn, dL_dr, dr, dx, dh_prev_t, term;
  // Since h_t = n + z * (h - n), the gradient reaching z is delta * (h - n), elementwise.
  at(141), dL_dz = delta.mul(self.get("hidden"_n).sub(self.get("n"_n)));
  // z_act turns it into the gradient at z's pre-activation using the z saved by the last forward,
  // so backward must follow the forward of the same step.
  at(142), dz = self.get("z_act"_n).method("backward"_n)({dL_dz});
  // n enters h_t with weight (1 - z).
  at(145), dL_dn = delta.mul(self.get("z"_n).rsub_from(int_<1>));
  // Passing n as state makes the tanh derivative use this step's n even if h_act's own stored
  // output is from another call.
  at(146), dn = self.get("h_act"_n).method("backward"_n)({dL_dn, self.get("n"_n)}, kw<"state">);
  // r multiplies (Wnh h + bnh), so that term, recomputed from the current weights, is what scales
  // dn for r.
  at(149), dL_dr = dn.mul(global("np"_n)
                              .method("dot"_n)({self.get("Wnh"_n), self.get("hidden"_n)})
                              .add(self.get("bnh"_n)));
  at(150), dr = self.get("r_act"_n).method("backward"_n)({dL_dr});

  // Each outer product of an (h,) gradient and the (d,) input is (h, d), the shape of the
  // input-side weight.
  at(153),
      self.set("dWrx"_n,
               self.get("dWrx"_n).iadd(global("np"_n).method("outer"_n)({dr, self.get("x"_n)})));
  at(154),
      self.set("dWzx"_n,
               self.get("dWzx"_n).iadd(global("np"_n).method("outer"_n)({dz, self.get("x"_n)})));
  at(155),
      self.set("dWnx"_n,
               self.get("dWnx"_n).iadd(global("np"_n).method("outer"_n)({dn, self.get("x"_n)})));
  at(156), self.set("dWrh"_n, self.get("dWrh"_n).iadd(
                                  global("np"_n).method("outer"_n)({dr, self.get("hidden"_n)})));
  at(157), self.set("dWzh"_n, self.get("dWzh"_n).iadd(
                                  global("np"_n).method("outer"_n)({dz, self.get("hidden"_n)})));
  // Inside n the hidden-side product is scaled by r, so its weight gradient uses dn * r, while
  // dWnx uses dn alone.
  at(158), self.set("dWnh"_n, self.get("dWnh"_n).iadd(global("np"_n).method("outer"_n)(
                                  {dn.mul(self.get("r"_n)), self.get("hidden"_n)})));

  at(160), self.set("dbrx"_n, self.get("dbrx"_n).iadd(dr));
  at(161), self.set("dbzx"_n, self.get("dbzx"_n).iadd(dz));
  at(162), self.set("dbnx"_n, self.get("dbnx"_n).iadd(dn));
  at(163), self.set("dbrh"_n, self.get("dbrh"_n).iadd(dr));
  at(164), self.set("dbzh"_n, self.get("dbzh"_n).iadd(dz));
  // dbnh takes dn * r for the same reason, and dbrx and dbrh both take dr because both biases sit
  // in the same sum.
  at(165), self.set("dbnh"_n, self.get("dbnh"_n).iadd(dn.mul(self.get("r"_n))));

  // The sums span several source lines; each product and each `+` reports
  // the line it stands on, in the order Python performs them.
  at(169), dx = global("np"_n).method("dot"_n)({self.get("Wrx"_n).get("T"_n), dr});
  at(170), term = global("np"_n).method("dot"_n)({self.get("Wzx"_n).get("T"_n), dz});
  at(169), dx = dx.add(term);
  at(171), term = global("np"_n).method("dot"_n)({self.get("Wnx"_n).get("T"_n), dn});
  at(170), dx = dx.add(term);

  // dh_prev_t sums the three gate paths through the hidden-side weights, with r scaling the
  // candidate path, plus delta * z from the direct z * h term in h_t.
  at(174), dh_prev_t = global("np"_n).method("dot"_n)({self.get("Wrh"_n).get("T"_n), dr});
  at(175), term = global("np"_n).method("dot"_n)({self.get("Wzh"_n).get("T"_n), dz});
  at(174), dh_prev_t = dh_prev_t.add(term);
  at(176),
      term =
          global("np"_n).method("dot"_n)({self.get("Wnh"_n).get("T"_n), dn.mul(self.get("r"_n))});
  at(175), dh_prev_t = dh_prev_t.add(term);
  at(177), term = delta.mul(self.get("z"_n));
  at(176), dh_prev_t = dh_prev_t.add(term);

  // Returns the input gradient first, then the hidden-state gradient for the previous step.
  return at(180), tuple({dx, dh_prev_t});
}

constexpr const char* forward_doc = R"(GRU cell forward.

        Input
        -----
        x: (input_dim)
            observation at current time-step.

        h_prev_t: (hidden_dim)
            hidden-state at previous time-step.

        Returns
        -------
        h_t: (hidden_dim)
            hidden state at current time-step.

        )";

constexpr const char* backward_doc = R"(GRU cell backward.

        This must calculate the gradients wrt the parameters and return the
        derivative wrt the inputs, xt and ht, to the cell.

        Input
        -----
        delta: (hidden_dim)
                summation of derivative wrt loss from next layer at
                the same time-step and derivative wrt loss from same layer at
                next time-step.

        Returns
        -------
        dx: (1, input_dim)
            derivative of the loss wrt the input x.

        dh_prev_t: (1, hidden_dim)
            derivative of the loss wrt the input hidden h.

        )";

// Each name string lists the parameters and then the Python locals, matching what the method
// bodies bind.
const ClassDef GRUCell{
    .name = "GRUCell",
    .line = 5,
    .doc = "GRU Cell class.",
    .methods = {
        def<GRUCell_init>("__init__", 8, "self input_size hidden_size h d"),
        def<GRUCell_init_weights>("init_weights", 53,
                                  "self Wrx Wzx Wnx Wrh Wzh Wnh brx bzx bnx brh bzh bnh"),
        def<GRUCell_call>("__call__", 67, "self x h_prev_t"),
        def<GRUCell_forward>("forward", 70, "self x h_prev_t h_t", forward_doc),
        def<GRUCell_backward>("backward", 109, "self delta dL_dz dz dL_dn dn dL_dr dr dx dh_prev_t",
                              backward_doc),
    }};

// Star-importing activation supplies the Sigmoid and Tanh globals that the initializer looks up.
void module_body(Body& m) {
  m.at(1), m.import("numpy"_n, "np"_n);
  m.at(2), m.import_star("velmora.nn.activation");
  m.at(5), m.define_class(GRUCell, {builtin("object"_n)});
}

const ModuleDef quenlet{
    .name = "quenlet",
    .dotted = "velmora.quenlet",
    .path = "velmora/quenlet.py",
    .builtins = {&"object"_n},
    .has_assertions = true,
    .body = module_body,
};

}  // namespace

PyMODINIT_FUNC PyInit_quenlet() { return init_module(quenlet); }
