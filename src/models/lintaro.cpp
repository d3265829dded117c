// models.lintaro: a GRU cell followed by a linear projection onto class
// scores, run for one step or over a whole sequence.
#include "velmora.hpp"

using namespace velmora;

namespace {

// The builtin range itself: neither a global nor a replaced builtin of that name.
const Handle range{reinterpret_cast<PyObject*>(&PyRange_Type)};

// Builds the cell and the projection before replacing the projection's weights, so the global
// NumPy generator is used in a fixed order: GRUCell's twelve randn draws, then Linear's one randn
// draw for W, then the uniform rand draw here. The bias b and the zero dW from Linear are kept.
Ref CharacterPredictor_init(Line& at, Handle self, Handle input_dim, Handle hidden_dim,
                            Handle num_classes) {
  Ref weights;
  at(17), super(global("CharacterPredictor"_n), self).method("__init__"_n)({});
  at(19), self.set("gru"_n, global("GRUCell"_n)({input_dim, hidden_dim}));
  at(20), self.set("projection"_n, global("Linear"_n)({hidden_dim, num_classes}));
  at(21), self.set("num_classes"_n, num_classes);
  at(22), self.set("hidden_dim"_n, hidden_dim);
  // The new weights are drawn before self.projection is read, as in Python.
  at(23), weights = global("np"_n).get("random"_n).method("rand"_n)({num_classes, hidden_dim});
  // The uniform array has Linear's (out_features, in_features) layout, here (num_classes,
  // hidden_dim), so it fits the W.T product in Linear's forward.
  self.get("projection"_n).set("W"_n, weights);
  return none();
}

// Passes all twelve GRU parameters unchanged and in the same order to the cell's init_weights; the
// projection keeps its weights.
Ref CharacterPredictor_init_rnn_weights(Line& at, Handle self, Handle Wrx, Handle Wzx, Handle Wnx,
                                        Handle Wrh, Handle Wzh, Handle Wnh, Handle brx, Handle bzx,
                                        Handle bnx, Handle brh, Handle bzh, Handle bnh) {
  at(29), self.get("gru"_n).method("init_weights"_n)(
              {Wrx, Wzx, Wnx, Wrh, Wzh, Wnh, brx, bzx, bnx, brh, bzh, bnh});
  return none();
}

// Goes through method lookup, so a net(x, h) call runs whatever forward the instance resolves to.
Ref CharacterPredictor_call(Line& at, Handle self, Handle x, Handle h) {
  return at(34), self.method("forward"_n)({x, h});
}

Ref CharacterPredictor_forward(Line& at, Handle self, Handle x, Handle h) {
  Ref hnext, logits;
  at(54), hnext = self.get("gru"_n)({x, h});
  at(57), logits = self.get("projection"_n)({hnext.method("reshape"_n)({int_<1>, int_<-1>})});
  at(58), logits = logits.method("reshape"_n)({int_<-1>});
  return at(59), tuple({logits, hnext});
}

// Carries the hidden state from each step into the next, starting from zeros of net.hidden_dim,
// and stacks the per-step logits. Three inputs of shape (5,) with 4 classes give logits of shape
// (3, 4); with no rows the list is empty and np.array returns shape (0,).
Ref inference(Line& at, Handle net, Handle inputs) {
  Ref logits, h, i, logit, steps;
  at(82), logits = list({});
  at(83), h = global("np"_n).get("zeros"_n)({net.get("hidden_dim"_n)});
  // Uses the module's handle to the builtin range over the first axis, so each row of inputs is
  // one time step.
  at(84), steps = iterate(range({inputs.get("shape"_n).item(int_<0>)}));
  while (next(steps, i, at, 84)) {
    // Rebinding h here is what feeds each step's hidden state into the next call.
    at(85), unpack(net.method("forward"_n)({inputs.item(i), h}), logit, h);
    at(86), logits.method("append"_n)({logit});
  }
  at(87), logits = global("np"_n).method("array"_n)({logits});
  return at(88), logits;
}

constexpr const char* class_doc = R"(CharacterPredictor class.

    This is the neural net that will run one timestep of the input
    You only need to implement the forward method of this class.
    This is to test that your GRU Cell implementation is correct when used as a GRU.

    )";

constexpr const char* forward_doc = R"(CharacterPredictor forward.
        A pass through one time step of the input.
        -----
        Input
        x: (feature_dim)
            observation at current time-step.

        h: (hidden_dim)
            hidden-state at previous time-step.
        -------
        Returns
        logits: (num_classes)
            hidden state at current time-step.

        hnext: (hidden_dim)
            hidden state at current time-step.
        )";

constexpr const char* inference_doc = R"(CharacterPredictor inference.

    An instance of the class defined above runs through a sequence of inputs to
    generate the logits for all the timesteps.

    -----
    Input
    net:
        An instance of CharacterPredictor.

    inputs: (seq_len, feature_dim)
            a sequence of inputs of dimensions.
    -------
    Returns
    logits: (seq_len, num_classes)
            one per time step of input..
    )";

const ClassDef CharacterPredictor{
    .name = "CharacterPredictor",
    .line = 7,
    .doc = class_doc,
    .methods = {
        def<CharacterPredictor_init>("__init__", 16, "self input_dim hidden_dim num_classes"),
        def<CharacterPredictor_init_rnn_weights>(
            "init_rnn_weights", 25, "self Wrx Wzx Wnx Wrh Wzh Wnh brx bzx bnx brh bzh bnh"),
        def<CharacterPredictor_call>("__call__", 33, "self x h"),
        def<CharacterPredictor_forward>("forward", 36, "self x h hnext logits", forward_doc),
    }};

const FunctionDef inference_function =
    def<inference>("inference", 63, "net inputs logits h i logit", inference_doc);

void module_body(Body& m) {
  m.at(1), m.import("numpy"_n, "np"_n);
  m.at(3), m.import_star("velmora.quenlet");
  m.at(4), m.import_star("velmora.nn.linear");
  m.at(7), m.define_class(CharacterPredictor, {builtin("object"_n)});
  m.at(63), m.define_function(inference_function);
}

const ModuleDef lintaro{
    .name = "lintaro",
    .dotted = "models.lintaro",
    .path = "models/lintaro.py",
    .builtins = {&"object"_n, &"super"_n},
    .has_assertions = false,
    .body = module_body,
};

}  // namespace

PyMODINIT_FUNC PyInit_lintaro() { return init_module(lintaro); }
