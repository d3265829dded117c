"""CharacterPredictor and inference of models.lintaro."""

import builtins
import collections
import ctypes
import inspect
import itertools
import signal
import sys
from types import SimpleNamespace

import numpy as np
import pytest

import interpreted.lintaro as interpreted
import models.lintaro as lintaro
from conftest import RecordingNumPy, entries, last_entry, traced
from models.lintaro import CharacterPredictor, inference
from velmora.nn.linear import Linear
from velmora.quenlet import GRUCell

FILE = "models/lintaro.py"
D, H, C = 3, 4, 5
PARAMS = ["Wrx", "Wzx", "Wnx", "Wrh", "Wzh", "Wnh", "brx", "bzx", "bnx", "brh", "bzh", "bnh"]

CLASS_DOC = (
    "CharacterPredictor class.\n\n"
    "    This is the neural net that will run one timestep of the input\n"
    "    You only need to implement the forward method of this class.\n"
    "    This is to test that your GRU Cell implementation is correct when used as a GRU.\n\n    "
)
FORWARD_DOC = (
    "CharacterPredictor forward.\n        A pass through one time step of the input.\n"
    "        -----\n        Input\n        x: (feature_dim)\n"
    "            observation at current time-step.\n\n        h: (hidden_dim)\n"
    "            hidden-state at previous time-step.\n        -------\n        Returns\n"
    "        logits: (num_classes)\n            hidden state at current time-step.\n\n"
    "        hnext: (hidden_dim)\n            hidden state at current time-step.\n        "
)
INFERENCE_DOC = (
    "CharacterPredictor inference.\n\n"
    "    An instance of the class defined above runs through a sequence of inputs to\n"
    "    generate the logits for all the timesteps.\n\n"
    "    -----\n    Input\n    net:\n        An instance of CharacterPredictor.\n\n"
    "    inputs: (seq_len, feature_dim)\n            a sequence of inputs of dimensions.\n"
    "    -------\n    Returns\n    logits: (seq_len, num_classes)\n"
    "            one per time step of input..\n    "
)


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def random_params(rng, d=D, h=H):
    shapes = [(h, d)] * 3 + [(h, h)] * 3 + [(h,)] * 6
    return [rng.standard_normal(shape) * 0.7 for shape in shapes]


@pytest.fixture
def p(rng):
    net = CharacterPredictor(D, H, C)
    net.init_rnn_weights(*random_params(rng))
    net.projection.b = rng.standard_normal(C)  # a bias that is not zero shows in the scores
    return net


def reference_step(cell, layer, x, h):
    hnext = cell(x, h)
    return layer(hnext.reshape(1, -1)).reshape(-1), hnext


def reference_inference(cell, layer, inputs, hidden_dim):
    h, rows = np.zeros(hidden_dim), []
    for x in inputs:
        logit, h = reference_step(cell, layer, x, h)
        rows.append(logit)
    return np.array(rows)


def same_random_state(before):
    return all(np.array_equal(a, b) for a, b in zip(before, np.random.get_state()))


def in_module(info):
    """The traceback entries that this module wrote."""
    return [entry for entry in entries(info) if entry[0] == FILE]


class Duck:
    """Anything with hidden_dim and forward is a net for inference."""

    def __init__(self, hidden_dim, result):
        self.hidden_dim, self.result, self.calls = hidden_dim, result, []

    def forward(self, x, h):
        self.calls.append((x, h))
        return self.result(x, h)

    def __call__(self, *args):
        raise AssertionError("inference must call forward, not the net")


# Construction


@pytest.mark.parametrize("d, h, c", [(D, H, C), (1, 1, 1), (6, 2, 9)])
def test_seeded_construction_follows_the_draw_sequence(d, h, c):
    np.random.seed(21)
    net = CharacterPredictor(d, h, c)
    following = np.random.random_sample()
    np.random.seed(21)
    expected = [np.random.randn(h, d) for _ in range(3)] + [np.random.randn(h, h) for _ in range(3)]
    expected += [np.random.randn(h) for _ in range(6)]
    np.random.randn(c, h)  # Linear's own weight, then replaced
    W = np.random.rand(c, h)
    assert np.random.random_sample() == following  # nothing else was drawn
    for name, value in zip(PARAMS, expected):
        assert np.array_equal(getattr(net.gru, name), value), name
    assert net.projection.W.dtype == np.float64 and np.array_equal(net.projection.W, W)
    assert ((W >= 0) & (W < 1)).all()
    assert np.array_equal(net.projection.b, np.zeros(c))

    np.random.seed(21)
    python = interpreted.CharacterPredictor(d, h, c)
    assert np.array_equal(python.projection.W, W)
    assert all(np.array_equal(getattr(python.gru, n), getattr(net.gru, n)) for n in PARAMS)


def test_attributes_are_stored_as_passed():
    hidden, classes = np.int64(H), np.int32(C)
    net = CharacterPredictor(D, hidden, classes)
    assert list(vars(net)) == ["gru", "projection", "num_classes", "hidden_dim"]
    assert type(net.gru) is GRUCell and (net.gru.d, net.gru.h) == (D, H)
    assert type(net.projection) is Linear
    assert (net.projection.in_features, net.projection.out_features) == (H, C)
    assert net.projection.W.shape == (C, H)
    assert net.hidden_dim is hidden and net.num_classes is classes
    assert not hasattr(net, "input_dim")


def test_keyword_construction_matches_positional():
    made = []
    for call in [lambda: CharacterPredictor(D, H, C),
                 lambda: CharacterPredictor(input_dim=D, hidden_dim=H, num_classes=C),
                 lambda: CharacterPredictor(num_classes=C, input_dim=D, hidden_dim=H),
                 lambda: CharacterPredictor(D, num_classes=C, hidden_dim=H)]:
        np.random.seed(3)
        made.append(call())
    for net in made[1:]:
        assert (net.gru.d, net.gru.h, net.hidden_dim, net.num_classes) == (D, H, H, C)
        assert np.array_equal(net.projection.W, made[0].projection.W)
        assert all(np.array_equal(getattr(net.gru, n), getattr(made[0].gru, n)) for n in PARAMS)


def test_init_reaches_the_next_class_in_the_mro():
    seen = []

    class Mixin:
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))

    class Net(CharacterPredictor, Mixin):
        pass

    net = Net(D, H, C)
    assert seen == [((), {})] and net.hidden_dim == H


def test_init_rnn_weights_passes_the_very_objects_in_order(rng):
    net = CharacterPredictor(D, H, C)
    W = net.projection.W
    params = random_params(rng)
    assert net.init_rnn_weights(*params) is None
    assert all(getattr(net.gru, n) is value for n, value in zip(PARAMS, params))
    assert net.projection.W is W

    log = []

    class Cell:
        def init_weights(self, *args, **kwargs):
            log.append((args, kwargs))
            return "ignored"

    net.gru = Cell()
    tokens = [object() for _ in PARAMS]
    assert net.init_rnn_weights(**dict(zip(PARAMS, tokens))) is None
    (args, kwargs), = log
    assert kwargs == {} and len(args) == 12 and all(a is t for a, t in zip(args, tokens))


# One step


class KnownCell(GRUCell):
    """A cell that keeps the very object it returned."""

    def forward(self, x, h_prev_t):
        self.returned = super().forward(x, h_prev_t)
        return self.returned


@pytest.mark.parametrize("d, h, c", [(D, H, C), (1, 1, 1), (8, 16, 11)])
def test_forward_is_the_cell_and_the_layer(rng, d, h, c):
    np.random.seed(4)
    net = CharacterPredictor(d, h, c)
    np.random.seed(4)
    python = interpreted.CharacterPredictor(d, h, c)
    params = random_params(rng, d, h)
    net.init_rnn_weights(*params)
    python.init_rnn_weights(*params)
    net.gru = KnownCell(d, h)
    net.gru.init_weights(*params)
    x, h0 = rng.standard_normal(d), rng.standard_normal(h)
    cell = GRUCell(d, h)
    cell.init_weights(*params)
    expected = reference_step(cell, net.projection, x, h0)

    state = np.random.get_state()
    result = net.forward(x, h0)
    assert type(result) is tuple and len(result) == 2
    logits, hnext = result
    assert hnext is net.gru.returned
    assert logits.shape == (c,) and hnext.shape == (h,)
    assert np.array_equal(logits, expected[0]) and np.array_equal(hnext, expected[1])
    for got, want in zip(python.forward(x, h0), result):
        assert np.array_equal(got, want)
    for got, want in zip(net(x, h0), result):
        assert np.array_equal(got, want)
    assert same_random_state(state)  # no draws


def test_forward_call_protocol(p):
    log = []
    row, flat = object(), object()

    class Hidden:
        def reshape(self, *args, **kwargs):
            log.append(("hnext.reshape", args, kwargs))
            return row

    class Scores:
        def reshape(self, *args, **kwargs):
            log.append(("logits.reshape", args, kwargs))
            return flat

    hidden = Hidden()
    p.gru = lambda *args, **kwargs: log.append(("gru", args, kwargs)) or hidden
    p.projection = lambda *args, **kwargs: log.append(("projection", args, kwargs)) or Scores()
    x, h = object(), object()
    logits, hnext = p.forward(x, h)
    assert logits is flat and hnext is hidden
    assert log == [
        ("gru", (x, h), {}),
        ("hnext.reshape", (1, -1), {}),
        ("projection", (row,), {}),
        ("logits.reshape", (-1,), {}),
    ]


def test_call_looks_up_forward_each_time(p, rng):
    x, h = rng.standard_normal(D), rng.standard_normal(H)
    seen = []
    p.forward = lambda *args, **kwargs: seen.append((args, kwargs)) or "own"
    assert p(x, h) == "own" and p(h=h, x=x) == "own"
    assert [(len(a), k) for a, k in seen] == [(2, {}), (2, {})]
    assert all(a[0] is x and a[1] is h for a, _ in seen)

    class Override(CharacterPredictor):
        def forward(self, x, h):
            return "override", x, h

    assert Override(D, H, C)(x, h) == ("override", x, h)


# Inference


@pytest.mark.parametrize("d, h, c, steps", [(D, H, C, 6), (D, H, C, 1), (1, 1, 1, 3), (8, 16, 11, 9)])
def test_inference_is_forward_over_the_sequence(rng, d, h, c, steps):
    np.random.seed(9)
    net = CharacterPredictor(d, h, c)
    np.random.seed(9)
    python = interpreted.CharacterPredictor(d, h, c)
    params = random_params(rng, d, h)
    net.init_rnn_weights(*params)
    python.init_rnn_weights(*params)
    inputs = rng.standard_normal((steps, d))
    cell = GRUCell(d, h)
    cell.init_weights(*params)
    expected = reference_inference(cell, net.projection, inputs, h)

    state = np.random.get_state()
    logits = inference(net, inputs)
    assert logits.shape == (steps, c) and logits.dtype == np.float64
    assert np.array_equal(logits, expected)
    assert np.array_equal(inference(net=net, inputs=inputs), expected)
    assert np.array_equal(inference(inputs=inputs, net=net), expected)
    assert np.array_equal(interpreted.inference(python, inputs), expected)
    assert same_random_state(state)
    assert np.array_equal(net.gru.x, inputs[-1])  # the cell holds the last step


def test_inference_drives_forward_of_any_net():
    class Inputs:
        shape = (3, 99)

        def __init__(self):
            self.keys = []

        def __getitem__(self, key):
            self.keys.append(key)
            return ("row", key)

    states = [np.ones(2), np.full(2, 2.0), np.full(2, 3.0)]
    net = Duck(2, lambda x, h: ([x[1], 10 * x[1]], states[x[1]]))
    inputs = Inputs()
    result = inference(net, inputs)
    assert np.array_equal(result, [[0, 0], [1, 10], [2, 20]])
    assert inputs.keys == [0, 1, 2] and all(type(k) is int for k in inputs.keys)
    assert [x for x, _ in net.calls] == [("row", 0), ("row", 1), ("row", 2)]
    first = net.calls[0][1]
    assert first.dtype == np.float64 and np.array_equal(first, np.zeros(2))
    assert net.calls[1][1] is states[0] and net.calls[2][1] is states[1]

    class Guarded(CharacterPredictor):
        __call__ = Duck.__call__

    net = Guarded(D, H, C)
    net.forward = lambda x, h: (x.sum(), h)  # read from the instance
    assert np.array_equal(inference(net, np.eye(D)), np.ones(D))


class SequenceInputs:
    shape = (2, 1)

    def __getitem__(self, i):
        return np.array([float(i)])


class MappingInputs(dict):
    shape = (2, 1)


class ClassInputs:
    shape = (2, 1)

    def __class_getitem__(cls, i):
        return np.array([float(i)])


@pytest.mark.parametrize(
    "inputs",
    [np.array([[0.0], [1.0]]), SequenceInputs(), MappingInputs({0: np.zeros(1), 1: np.ones(1)}),
     ClassInputs],
)
def test_inputs_are_subscripted_like_the_interpreter(inputs):
    net = Duck(1, lambda x, h: (x + h, h + 1))
    assert np.array_equal(inference(net, inputs), [[0.0], [2.0]])


@pytest.mark.parametrize("inputs", [np.zeros((0, D)), np.zeros(0), np.zeros((0, D, 2))])
def test_empty_sequence_never_calls_forward(p, inputs):
    net = Duck(H, lambda x, h: pytest.fail("forward called"))
    for result in (inference(net, inputs), inference(p, inputs)):
        assert result.shape == (0,) and result.dtype == np.float64


def test_range_is_the_builtin_range():
    net = Duck(1, lambda x, h: (x, h))
    inputs = np.arange(3.0).reshape(3, 1)
    saved = builtins.range
    lintaro.range = lambda n: [0]
    builtins.range = lambda n: [0]
    try:
        result = inference(net, inputs)
    finally:
        builtins.range = saved
        del lintaro.range
    assert np.array_equal(result, inputs) and len(net.calls) == 3


def test_super_is_the_builtin_cached_at_import():
    def broken(*args):
        raise AssertionError("super looked up at run time")

    saved = builtins.super
    lintaro.super = broken
    builtins.super = broken
    try:
        net = CharacterPredictor(D, H, C)
    finally:
        builtins.super = saved
        del lintaro.super
    assert net.hidden_dim == H


# Unpacking the result of forward


class Tuple3(tuple):
    pass


class TwoItemTuple(tuple):
    def __iter__(self):
        return iter(self[:2])


class ThreeItemList(list):
    def __iter__(self):
        return iter([*list.__iter__(self), 0])


@pytest.mark.parametrize(
    "result, message",
    [
        (lambda: (1, 2, 3), "too many values to unpack (expected 2)"),
        (lambda: Tuple3((1, 2, 3)), "too many values to unpack (expected 2)"),
        (lambda: (v for v in [1, 2, 3]), "too many values to unpack (expected 2)"),
        (lambda: "abc", "too many values to unpack (expected 2)"),
        (lambda: [1], "need more than 1 value to unpack"),
        (lambda: iter([1]), "need more than 1 value to unpack"),
        (lambda: {1: 2}, "need more than 1 value to unpack"),
        (lambda: [], "need more than 0 values to unpack"),
        (lambda: (), "need more than 0 values to unpack"),
        (lambda: (v for v in []), "need more than 0 values to unpack"),
    ],
)
def test_unpacking_a_wrong_number_of_values(result, message):
    with pytest.raises(ValueError) as info:
        inference(Duck(2, lambda x, h: result()), np.ones((3, 1)))
    assert str(info.value) == message
    assert last_entry(info) == (FILE, 85, "models.lintaro.inference")


@pytest.mark.parametrize(
    "result, error",
    [(TwoItemTuple(([1.0], [2.0], [3.0])), None), (ThreeItemList(([1.0], [2.0])), ValueError)],
)
def test_tuple_and_list_subclasses_are_iterated(result, error):
    net = Duck(1, lambda x, h: result)
    if error is None:
        assert np.array_equal(inference(net, np.ones((2, 1))), [[1.0], [1.0]])
    else:
        with pytest.raises(error, match=r"^too many values to unpack \(expected 2\)$"):
            inference(net, np.ones((2, 1)))


@pytest.mark.parametrize("result", [5, None, object()])
def test_unpacking_a_non_iterable(result):
    with pytest.raises(TypeError, match=type(result).__name__ + ".*iterable") as info:
        inference(Duck(2, lambda x, h: result), np.ones((3, 1)))
    assert last_entry(info) == (FILE, 85, "models.lintaro.inference")


class Counted:
    def __init__(self, items, fail_at=None):
        self.items, self.fail_at, self.pulls = list(items), fail_at, 0

    def __iter__(self):
        if self.fail_at == 0:
            raise KeyError("iter")
        return self

    def __next__(self):
        self.pulls += 1
        if self.pulls == self.fail_at:
            raise KeyError(self.pulls)
        if self.pulls > len(self.items):
            raise StopIteration
        return self.items[self.pulls - 1]


@pytest.mark.parametrize("count, pulls", [(0, 1), (1, 2), (2, 3), (3, 3), (5, 3)])
def test_an_iterator_result_is_pulled_two_items_and_one_check(count, pulls):
    it = Counted([(7.0,), np.zeros(1), 0, 0, 0][:count])
    net = Duck(1, lambda x, h: it)
    if count == 2:
        assert np.array_equal(inference(net, np.ones((1, 1))), [[7.0]])
    else:
        with pytest.raises(ValueError):
            inference(net, np.ones((1, 1)))
    assert it.pulls == pulls


@pytest.mark.parametrize("fail_at", [0, 1, 2, 3])
def test_errors_of_the_iteration_pass_through(fail_at):
    net = Duck(1, lambda x, h: Counted([1, 2], fail_at))
    with pytest.raises(KeyError) as info:
        inference(net, np.ones((1, 1)))
    assert info.value.args == ("iter" if fail_at == 0 else fail_at,)
    assert in_module(info) == [(FILE, 85, "models.lintaro.inference")]


# Signals


class Stop(Exception):
    pass


def raise_stop(signum, frame):
    raise Stop


class StepInputs(collections.defaultdict):
    """Long inputs whose length counts the steps begun: each step's read
    draws a new value from the default factory, in C, so that no Python frame
    handles a signal on the way."""

    shape = (400_000,)


@pytest.mark.parametrize(
    "signum, handler, error",
    [(signal.SIGALRM, raise_stop, Stop), (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt)],
    ids=["SIGALRM", "SIGINT"],
)
@pytest.mark.parametrize(
    "module, entry",
    [(lintaro, (FILE, 86, "models.lintaro.inference")), (interpreted, (interpreted.__file__, 85, "inference"))],
    ids=["compiled", "interpreted"],
)
def test_a_signal_stops_the_loop_within_its_step(signum, handler, error, module, entry):
    # The read of step 1001 sends the signal from C, leaving it pending: the
    # interpreter handles it after the call on line 85, compiled code at the
    # end of the step, on line 86. Neither begins another step.
    send = map(getattr(ctypes.CDLL(None), "raise"), [signum])
    inputs = StepInputs(itertools.chain(itertools.repeat(1.0, 1000), send, itertools.repeat(1.0)).__next__)
    net = SimpleNamespace(hidden_dim=0, forward=divmod)
    previous = signal.signal(signum, handler)
    try:
        with pytest.raises(error) as info:
            module.inference(net, inputs)
    finally:
        signal.signal(signum, previous)
    assert len(inputs) == 1001
    assert entries(info)[1] == entry


# Argument binding


@pytest.mark.parametrize(
    "call, message, line, name",
    [
        (lambda p: CharacterPredictor(3, 4),
         "__init__() takes exactly 4 positional arguments (3 given)", 16, "__init__"),
        (lambda p: CharacterPredictor(3, 4, 5, 6),
         "__init__() takes exactly 4 positional arguments (5 given)", 16, "__init__"),
        (lambda p: CharacterPredictor(3, 4, input_dim=5),
         "__init__() got multiple values for keyword argument 'input_dim'", 16, "__init__"),
        (lambda p: CharacterPredictor(3, 4, classes=5),
         "__init__() got an unexpected keyword argument 'classes'", 16, "__init__"),
        (lambda p: p.init_rnn_weights(*[np.ones(1)] * 11),
         "init_rnn_weights() takes exactly 13 positional arguments (12 given)", 25, "init_rnn_weights"),
        (lambda p: p(np.ones(D)), "__call__() takes exactly 3 positional arguments (2 given)", 33, "__call__"),
        (lambda p: p.forward(np.ones(D), np.ones(H), 0),
         "forward() takes exactly 3 positional arguments (4 given)", 36, "forward"),
        (lambda p: inference(1), "inference() takes exactly 2 positional arguments (1 given)", 63, None),
        (lambda p: inference(net=p), "inference() takes exactly 2 positional arguments (1 given)", 63, None),
        (lambda p: inference(inputs=np.ones((1, D))),
         "inference() takes exactly 2 positional arguments (0 given)", 63, None),
        (lambda p: inference(p, 1, 2, inputs=1),
         "inference() takes exactly 2 positional arguments (3 given)", 63, None),
        (lambda p: inference(p, 1, net=p),
         "inference() got multiple values for keyword argument 'net'", 63, None),
        (lambda p: inference(p, x=1), "inference() got an unexpected keyword argument 'x'", 63, None),
    ],
)
def test_binding_errors(p, call, message, line, name):
    with pytest.raises(TypeError) as info:
        call(p)
    assert str(info.value) == message
    qualified = "models.lintaro." + ("inference" if name is None else "CharacterPredictor." + name)
    assert last_entry(info) == (FILE, line, qualified)


# Failures and their traceback entries


class Shaped:
    shape = (2, 3)


class NoReshape:
    def __init__(self, *args):
        pass

    def __call__(self, *args):
        return [1.0]


def wrong_projection(p):
    p.projection.W = np.ones((C, H + 1))


@pytest.mark.parametrize(
    "call, error, message, line, name",
    [
        (lambda p: inference(p, [[1.0] * D]), AttributeError, None, 84, "inference"),
        (lambda p: inference(p, np.array(1.0)), IndexError, "tuple index out of range", 84, "inference"),
        (lambda p: inference(p, Shaped()), TypeError, "'Shaped' object is not subscriptable", 85, "inference"),
        (lambda p: inference(object(), np.ones((2, D))), AttributeError, None, 83, "inference"),
        (lambda p: inference(Duck("two", None), np.ones((2, D))), TypeError, None, 83, "inference"),
        (lambda p: inference(Duck(1, lambda x, h: (np.ones(len(x) + int(h[0])), h + 1)), np.ones((2, 1))),
         ValueError, None, 87, "inference"),
        (lambda p: p.forward(np.ones(D + 1), np.ones(H)), ValueError, None, 54, "CharacterPredictor.forward"),
        (lambda p: wrong_projection(p) or p.forward(np.ones(D), np.ones(H)),
         ValueError, None, 57, "CharacterPredictor.forward"),
        (lambda p: setattr(p, "gru", NoReshape()) or p.forward(1, 2),
         AttributeError, None, 57, "CharacterPredictor.forward"),
        (lambda p: setattr(p, "projection", NoReshape()) or p.forward(np.ones(D), np.ones(H)),
         AttributeError, None, 58, "CharacterPredictor.forward"),
        (lambda p: p(np.ones(D + 1), np.ones(H)), ValueError, None, 34, "CharacterPredictor.__call__"),
        (lambda p: delattr(p, "gru") or p.init_rnn_weights(*[0] * 12),
         AttributeError, None, 29, "CharacterPredictor.init_rnn_weights"),
        (lambda p: CharacterPredictor(D, H, "5"), TypeError, None, 20, "CharacterPredictor.__init__"),
        (lambda p: CharacterPredictor("3", H, C), TypeError, None, 19, "CharacterPredictor.__init__"),
    ],
)
def test_failures_carry_the_line_of_the_step(p, call, error, message, line, name):
    with pytest.raises(error) as info:
        call(p)
    assert message is None or str(info.value) == message
    assert in_module(info)[0] == (FILE, line, "models.lintaro." + name)


def test_a_failure_in_the_cell_shows_each_call_on_the_way(p):
    with pytest.raises(ValueError) as info:
        inference(p, np.ones((2, D + 1)))
    assert entries(info)[1:] == [
        (FILE, 85, "models.lintaro.inference"),
        (FILE, 54, "models.lintaro.CharacterPredictor.forward"),
        ("velmora/quenlet.py", 68, "velmora.quenlet.GRUCell.__call__"),
        ("velmora/quenlet.py", 93, "velmora.quenlet.GRUCell.forward"),
    ]


@pytest.mark.parametrize(
    "missing, line, kept",
    [("CharacterPredictor", 17, []), ("GRUCell", 19, []), ("Linear", 20, ["gru"]),
     ("np", 23, ["gru", "projection", "num_classes", "hidden_dim"])],
)
def test_missing_global_fails_at_its_line_and_keeps_what_was_set(monkeypatch, missing, line, kept):
    monkeypatch.delattr(lintaro, missing)
    net = CharacterPredictor.__new__(CharacterPredictor)
    with pytest.raises(NameError) as info:
        CharacterPredictor.__dict__["__init__"](net, D, H, C)
    assert str(info.value) == f"name '{missing}' is not defined"
    assert last_entry(info) == (FILE, line, "models.lintaro.CharacterPredictor.__init__")
    assert list(vars(net)) == kept
    if kept:
        assert type(net.gru) is GRUCell
    if "projection" in kept:
        assert net.projection.W.shape == (C, H)  # Linear's own weight, not yet replaced


def test_class_global_is_looked_up_when_init_runs(monkeypatch):
    monkeypatch.setattr(lintaro, "CharacterPredictor", type("Other", (), {}))
    with pytest.raises(TypeError) as info:
        CharacterPredictor(D, H, C)
    assert last_entry(info) == (FILE, 17, "models.lintaro.CharacterPredictor.__init__")


def test_projection_weight_is_drawn_before_the_projection_is_read():
    runs = []
    for module in (lintaro, interpreted):
        log = []

        Traced = traced(module.CharacterPredictor, log)

        saved = module.np
        module.np = RecordingNumPy(log)
        try:
            np.random.seed(12)
            net = Traced(D, H, C)
            out = [*net(np.ones(D), np.zeros(H)), module.inference(net, np.ones((2, D)))]
        finally:
            module.np = saved
        runs.append((log, out))
    (log, out), (python_log, python_out) = runs
    assert log == python_log
    assert log[:6] == [("set", "gru"), ("set", "projection"), ("set", "num_classes"),
                       ("set", "hidden_dim"), ("np", "random"), ("get", "projection")]
    assert all(np.array_equal(a, b) for a, b in zip(out, python_out))


# Module, class and functions


def test_module_globals(python):
    import velmora.quenlet

    assert lintaro.__doc__ is None and lintaro.__test__ == {}
    assert lintaro.__builtins__ is builtins
    assert lintaro.np is np and lintaro.GRUCell is GRUCell and lintaro.Linear is Linear
    exported = [k for k in vars(velmora.quenlet) if not k.startswith("_")]
    assert "GRUCell" in exported
    for name in exported:
        assert getattr(lintaro, name) is getattr(velmora.quenlet, name)
    # The binding order, in an interpreter where no test has rebound anything.
    result = python(
        """
        import models.lintaro, velmora.quenlet, velmora.nn.linear
        own = [k for k in vars(models.lintaro) if not k.startswith("__")]
        exported = [k for k in vars(velmora.quenlet) if not k.startswith("_")]
        print(exported[0] == "np", own == [*exported, *velmora.nn.linear.__all__, "CharacterPredictor", "inference"])
        print(list(vars(models.lintaro))[-1])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "__test__"]


def test_class_and_function_objects():
    cls = CharacterPredictor
    assert type(cls) is type and cls.__bases__ == (object,) and not hasattr(cls, "__orig_bases__")
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("models.lintaro", "CharacterPredictor", CLASS_DOC)
    methods = ["__init__", "init_rnn_weights", "__call__", "forward"]
    assert [k for k in vars(cls) if not k.startswith("__") or k in methods] == methods
    assert cls.forward.__doc__ == FORWARD_DOC and inference.__doc__ == INFERENCE_DOC
    assert all(getattr(cls, m).__doc__ is None for m in methods[:3])
    # The interpreted rendering carries the same texts.
    assert interpreted.CharacterPredictor.__doc__ == CLASS_DOC
    assert interpreted.CharacterPredictor.forward.__doc__ == FORWARD_DOC
    assert interpreted.inference.__doc__ == INFERENCE_DOC

    table = {
        cls.__init__: (16, ["self", "input_dim", "hidden_dim", "num_classes"], []),
        cls.init_rnn_weights: (25, ["self", *PARAMS], []),
        cls.__call__: (33, ["self", "x", "h"], []),
        cls.forward: (36, ["self", "x", "h"], ["hnext", "logits"]),
        inference: (63, ["net", "inputs"], ["logits", "h", "i", "logit"]),
    }
    for f, (line, params, local) in table.items():
        qualname = f.__name__ if f is inference else "CharacterPredictor." + f.__name__
        assert (f.__qualname__, f.__module__) == (qualname, "models.lintaro")
        assert f.__defaults__ is None and f.__kwdefaults__ is None and f.__globals__ is vars(lintaro)
        assert list(inspect.signature(f).parameters) == params
        assert all(q.kind is q.POSITIONAL_OR_KEYWORD and q.default is q.empty
                   for q in inspect.signature(f).parameters.values())
        code = f.__code__
        assert (code.co_filename, code.co_firstlineno, code.co_name) == (FILE, line, f.__name__)
        assert code.co_varnames == (*params, *local) and code.co_argcount == len(params)
    assert str(inspect.signature(CharacterPredictor(D, H, C).forward)) == "(x, h)"


# Module execution, in fresh interpreters


def test_quenlet_without_GRUCell_fails_every_construction_at_line_19(python):
    result = python(
        """
        import sys, traceback, types
        import velmora.quenlet as real
        stub = types.ModuleType("velmora.quenlet")
        stub.np, stub.Sigmoid = real.np, real.Sigmoid
        stub.__all__ = ["np", "Sigmoid"]
        sys.modules["velmora.quenlet"] = stub
        import models.lintaro as m
        assert not hasattr(m, "GRUCell") and m.Sigmoid is real.Sigmoid
        for _ in range(2):
            try:
                m.CharacterPredictor(3, 4, 5)
            except NameError as error:
                entry = traceback.extract_tb(error.__traceback__)[-1]
                print(error, entry.filename, entry.lineno, entry.name)
        m.GRUCell = real.GRUCell
        print(m.inference(m.CharacterPredictor(3, 4, 5), real.np.ones((2, 3))).shape)
        """
    )
    assert result.returncode == 0, result.stderr
    line = "name 'GRUCell' is not defined models/lintaro.py 19 models.lintaro.CharacterPredictor.__init__"
    assert result.stdout.splitlines() == [line, line, "(2, 5)"]


def test_star_exported_builtin_names_do_not_replace_the_builtins(python):
    result = python(
        """
        import sys, types
        import numpy as np
        import velmora.quenlet as real
        stub = types.ModuleType("velmora.quenlet")
        stub.GRUCell = real.GRUCell
        stub.object = type("Base", (), {})
        stub.super = stub.range = lambda *args: 1 / 0
        stub.__all__ = ["GRUCell", "object", "super", "range"]
        sys.modules["velmora.quenlet"] = stub
        import models.lintaro as m
        assert m.object is stub.object and m.range is stub.range and m.super is stub.super
        assert m.CharacterPredictor.__bases__ == (object,)
        print(m.inference(m.CharacterPredictor(3, 4, 5), np.ones((2, 3))).shape)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["(2,", "5)"]


@pytest.mark.parametrize(
    "setup, undo, error, line",
    [
        ("sys.modules['velmora.quenlet'] = Bare()", "del sys.modules['velmora.quenlet']", "ImportError", 3),
        ("sys.modules['velmora.nn.linear'] = Bare()", "del sys.modules['velmora.nn.linear']", "ImportError", 4),
        ("sys.modules['numpy'] = None", "sys.modules['numpy'] = np", "ModuleNotFoundError", 1),
    ],
)
def test_failed_module_execution_can_be_retried(python, setup, undo, error, line):
    result = python(
        f"""
        import builtins, sys, traceback
        import numpy as np
    
        class Bare:
            __slots__ = ()

        {setup}
        try:
            import models.lintaro
        except Exception as failure:
            entry = traceback.extract_tb(failure.__traceback__)[-1]
            print(type(failure).__name__, entry.filename, entry.lineno, entry.name)
            print(failure)
        assert "models.lintaro" not in sys.modules
        {undo}
        import models.lintaro as m
        print(m.inference(m.CharacterPredictor(3, 4, 5), np.ones((1, 3))).shape)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"{error} {FILE} {line} init models.lintaro"
    if error == "ImportError":
        assert lines[1] == "from-import-* object has no __dict__ and no __all__"
    assert lines[2] == "(1, 5)"


def test_builtins_are_looked_up_once_when_the_module_executes(python):
    result = python(
        """
        import builtins, importlib.util
        import velmora.quenlet, velmora.nn.linear
        real_super, real_object, calls = builtins.super, builtins.object, []

        def recording_super(*args):
            calls.append(args[0].__name__)
            return real_super(*args)

        class Base:
            pass

        # Created and executed without the import system, which itself uses super.
        spec = importlib.util.find_spec("models.lintaro")
        builtins.super, builtins.object = recording_super, Base
        try:
            m = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(m)
        finally:
            builtins.super, builtins.object = real_super, real_object
        m.CharacterPredictor(3, 4, 5)
        print(m.CharacterPredictor.__bases__ == (Base,), calls)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True ['CharacterPredictor']"


BAD_BASES = """
class Bad:
    def __mro_entries__(self, bases):
        return []

base = Bad()
"""
FAILING_METACLASS = """
class Meta(type):
    def __new__(mcls, name, bases, namespace):
        if name == "CharacterPredictor":
            raise TypeError(",".join(namespace))
        return super().__new__(mcls, name, bases, namespace)

base = Meta("Base", (), {})
"""


@pytest.mark.parametrize(
    "define, message",
    [(BAD_BASES, "__mro_entries__ must return a tuple"),
     (FAILING_METACLASS, "__module__,__qualname__,__doc__,__init__,init_rnn_weights,__call__,forward")],
)
def test_a_failing_class_statement_reports_its_line(python, define, message):
    result = python(
        f"""
        import builtins, importlib.util, sys, traceback
        import velmora.quenlet, velmora.nn.linear
        exec({define!r})
        spec = importlib.util.find_spec("models.lintaro")
        real_object, builtins.object = builtins.object, base
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except TypeError as error:
            entry = [e for e in traceback.extract_tb(error.__traceback__) if e.filename != "<string>"]
            print(error, *entry[-1][:3], sep="|")
        finally:
            builtins.object = real_object
        import models.lintaro
        print("models.lintaro" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"{message}|{FILE}|7|init models.lintaro", "True"]


def test_entries_on_one_line_keep_their_own_names(python):
    # A class namespace that refuses `forward` fails the module at that
    # method's def line, where the method later reports its binding errors.
    result = python(
        """
        import builtins, importlib.util, sys, traceback
        import velmora.quenlet, velmora.nn.linear

        class Refusing(dict):
            def __setitem__(self, key, value):
                if key == "forward":
                    raise KeyError(key)
                super().__setitem__(key, value)

        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Refusing()

        def last_entry(call):
            try:
                call()
            except Exception as error:
                entry = [e for e in traceback.extract_tb(error.__traceback__) if e.filename == "models/lintaro.py"]
                print(*entry[-1][:3], sep="|")

        spec = importlib.util.find_spec("models.lintaro")
        real_object, builtins.object = builtins.object, Meta("Base", (), {})
        try:
            last_entry(lambda: spec.loader.exec_module(importlib.util.module_from_spec(spec)))
        finally:
            builtins.object = real_object
        sys.modules.pop("models.lintaro", None)
        import models.lintaro as m
        last_entry(lambda: m.CharacterPredictor(3, 4, 5).forward())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{FILE}|36|init models.lintaro",
        f"{FILE}|36|models.lintaro.CharacterPredictor.forward",
    ]


def test_no_references_leak_over_steps_and_failures(p, rng):
    inputs = rng.standard_normal((4, D))
    extra = (1.0, 2.0, 3.0)
    net = SimpleNamespace(hidden_dim=1, forward=lambda x, h: extra)  # keeps nothing

    def work():
        inference(p, inputs)
        for bad in [lambda: inference(net, inputs), lambda: inference(p, Shaped())]:
            try:
                bad()
            except (ValueError, TypeError):
                pass

    work()
    objects = (inputs, p, net, extra, Shaped)
    counts = [sys.getrefcount(o) for o in objects]
    for _ in range(200):
        work()
    assert [sys.getrefcount(o) for o in objects] == counts
