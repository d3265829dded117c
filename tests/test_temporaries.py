"""Arithmetic on temporaries, which may reuse the temporary's array (large
ones as NumPy does for the interpreter, small ones for their loop's result):
results stay bit-identical to the interpreted rendering, and no array that
anything else can see is written."""

import warnings
import weakref

import numpy as np
import pytest

import interpreted.activation
import interpreted.loss
import interpreted.quenlet
import interpreted.sorvane
import velmora.nn.activation
import velmora.nn.loss
import velmora.quenlet
import velmora.sorvane
from conftest import FAST_PATHS


def same(a, b):
    return type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def rnn_step(mod, rng, dtype):
    cell = mod.RNNCell(256, 256)
    x, h, delta = (rng.standard_normal((64, 256)).astype(dtype) for _ in range(3))
    h_t = cell(x, h)
    return cell, (x, h, delta), [h_t, *cell.backward(delta, h_t, x, h)]


def gru_step(mod, rng, dtype):
    cell = mod.GRUCell(256, 256)
    x, h, delta = (rng.standard_normal(256).astype(dtype) for _ in range(3))
    return cell, (x, h, delta), [cell(x, h), *cell.backward(delta)]


def loss_step(mod, rng, dtype):
    crit = mod.SoftmaxCrossEntropy()
    x = (rng.standard_normal((256, 1000)) * 5).astype(dtype)
    y = np.eye(1000)[rng.integers(0, 1000, 256)]
    return crit, (x, y), [crit(x, y), crit.backward()]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(
    "step, compiled, python",
    [
        (rnn_step, velmora.sorvane, interpreted.sorvane),
        (gru_step, velmora.quenlet, interpreted.quenlet),
        (loss_step, velmora.nn.loss, interpreted.loss),
    ],
)
def test_large_steps_match_interpreted(step, compiled, python, dtype):
    results = []
    for mod in (compiled, python):
        np.random.seed(5)
        obj, inputs, returned = step(mod, np.random.default_rng(5), dtype)
        before = [a.copy() for a in inputs]
        assert all(same(a, b) for a, b in zip(inputs, before))
        results.append((vars(obj), returned))
    (state_c, returned_c), (state_i, returned_i) = results
    assert all(same(a, b) for a, b in zip(returned_c, returned_i))
    assert list(state_c) == list(state_i)
    for name, value in state_c.items():
        if isinstance(value, np.ndarray):
            assert same(value, state_i[name]), name


# np.dot replaced by functions whose results something else can see: a
# result written into in place would show there. KEPT holds what they keep.
KEPT = []
DOT = np.dot


def dot_kept(a, b):
    KEPT.append(DOT(a, b))
    return KEPT[-1]


def dot_view_of_kept(a, b):  # a view that owns no data
    KEPT.append(np.concatenate([DOT(a, b)] * 2))
    return KEPT[-1][:KEPT[-1].size // 2]


def dot_weakly_referenced(a, b):
    result = DOT(a, b)
    KEPT.append(weakref.ref(result))
    return result


def dot_read_only(a, b):
    result = DOT(a, b)
    result.flags.writeable = False
    return result


def dot_odd_strides(a, b):  # C-contiguous whatever its stride, as of size 1
    product = DOT(a, b)
    if product.shape != (1,):
        return product
    result = np.ndarray((1,), np.float64, strides=(16,))
    result[...] = product
    return result


class Recording:
    """An activation that records what its argument shows to anyone."""

    def __init__(self, activation, log):
        self.activation, self.log = activation, log

    def forward(self, z):
        kept = [k() is z if isinstance(k, weakref.ref) else k.tobytes() for k in KEPT]
        self.log.append((z.tobytes(), z.strides, z.flags.writeable, z.flags.owndata, z.base is None,
                         type(z), kept))
        return self.activation.forward(z)

    def backward(self, *args, **kwargs):
        return self.activation.backward(*args, **kwargs)


@pytest.mark.parametrize("dot", [np.dot, dot_kept, dot_view_of_kept, dot_weakly_referenced,
                                 dot_read_only, dot_odd_strides])
def test_small_temporaries_taken_only_when_nothing_else_sees_them(monkeypatch, dot):
    """`np.dot(W, x) + np.dot(U, h) + b + c` may write each sum into the
    first product, as nothing else holds it; here the products are held,
    shared, weakly referenced, read-only or oddly strided."""
    rng = np.random.default_rng(6)
    x, h, delta = rng.standard_normal(3), rng.standard_normal(1), rng.standard_normal(1)
    monkeypatch.setattr(np, "dot", dot)
    logs = []
    for mod in (velmora.quenlet, interpreted.quenlet):
        KEPT.clear()
        log = []
        np.random.seed(7)
        cell = mod.GRUCell(3, 1)
        cell.r_act, cell.z_act, cell.h_act = (Recording(a, log) for a in (cell.r_act, cell.z_act, cell.h_act))
        returned = [cell(x, h), *cell.backward(delta)]
        logs.append((log, [r.tobytes() for r in returned], [k.tobytes() for k in KEPT
                                                             if not isinstance(k, weakref.ref)]))
    assert logs[0] == logs[1]


@pytest.mark.parametrize("errstate", [{}, {"all": "raise"}, {"over": "ignore"}])
def test_small_temporary_intact_when_its_loop_raises_a_flag(errstate):
    """An overflow in the first element of `dot + dot`: the sum is computed
    again by NumPy, from the temporary as it was, and warns or raises."""
    results = []
    for mod in (velmora.quenlet, interpreted.quenlet):
        cell = mod.GRUCell(2, 3)
        wx, wh = np.array([[1e308, 0], [1, 2], [3, 4]]), np.array([[1e308, 0, 0], [1, 2, 0], [3, 4, 0]])
        cell.init_weights(wx, wx, wx, wh, wh, wh, *[np.arange(3.0)] * 6)
        with warnings.catch_warnings(record=True) as caught, np.errstate(**errstate):
            warnings.simplefilter("always")
            try:
                outcome = cell(np.array([1.0, 0.5]), np.array([1.0, 1.0, 1.0])).tobytes()
            except FloatingPointError as error:
                outcome = str(error)
        results.append((outcome, [str(w.message) for w in caught]))
    assert results[0] == results[1]


def numpy_reuses_temporaries():
    """Whether NumPy writes `a * T` into the interpreter's temporary T in this
    process: it recognises the interpreter by the C stack, which it cannot
    read under every runtime (AddressSanitizer's, for one)."""
    seen = []

    def temporary():
        t = np.zeros((300, 120)) + 1.0
        seen.append(weakref.ref(t))
        return t

    left = np.ones((300, 120))  # held by a name: not a temporary itself
    result = left * temporary()
    return seen[0]() is result


# The general path makes new arrays, with the layout and NaNs of the
# operation as written; so does NumPy where it does not recognise the
# interpreter, and then the compiled path's layout is compared with nothing.
layout_of_the_interpreter = pytest.mark.skipif(
    not FAST_PATHS or not numpy_reuses_temporaries(),
    reason="the general path takes no temporary, or NumPy takes none for the interpreter here")


def same_layout(a, b):
    """Equal bits, NaN payloads included, in the same memory layout."""
    if not isinstance(a, np.ndarray):
        return type(a) is type(b) and np.asarray(a).tobytes() == np.asarray(b).tobytes()
    return same(a, b) and a.strides == b.strides


def with_nans(rng, values):
    """values with a tenth of them NaNs of random sign and payload."""
    bits = values.astype(np.float64).view(np.uint64)
    spots = rng.random(values.shape) < 0.1
    payload = rng.integers(1, 1 << 51, values.shape, dtype=np.uint64)
    sign = rng.integers(0, 2, values.shape, dtype=np.uint64) << np.uint64(63)
    bits = np.where(spots, np.uint64(0x7FF8000000000000) | payload | sign, bits)
    return bits.view(np.float64)


# `grad * (1.0 - state**2)`: the temporary on the right is 256 KiB and
# Fortran-ordered, as after a transposed forward. NumPy writes the product
# into it when the left operand reaches ndarray's own operation (an array or
# a Python number that casts safely), keeping its layout and, where both
# hold a NaN, its NaN; a NumPy scalar computes the product itself.
GRADS = {
    "C-ordered": lambda rng: with_nans(rng, rng.standard_normal((300, 120))),
    "float32": lambda rng: rng.standard_normal((300, 120)).astype(np.float32),
    "int64": lambda rng: rng.integers(-3, 3, (300, 120)),
    "broadcast row": lambda rng: rng.standard_normal(120),
    "float": lambda rng: 2.5,
    "int": lambda rng: 3,
    "bool": lambda rng: True,
    "complex": lambda rng: 1j,
    "0-d array": lambda rng: np.array(-1.5),
    "NumPy scalar": lambda rng: np.float32(2),
}


@layout_of_the_interpreter
@pytest.mark.parametrize("grad", GRADS.values(), ids=GRADS.keys())
@pytest.mark.parametrize("activation", ["Tanh", "Sigmoid"])
def test_temporary_on_the_right_takes_the_result_as_numpy_decides(activation, grad):
    results = []
    for mod in (velmora.nn.activation, interpreted.activation):
        rng = np.random.default_rng(11)
        act = getattr(mod, activation)()
        state = np.tanh(with_nans(rng, rng.standard_normal((120, 300)))).T
        g = grad(rng)
        if activation == "Tanh":
            results.append(act.backward(g, state))
        else:
            act.state = state
            results.append(act.backward(g))
    assert same_layout(*results)


@layout_of_the_interpreter
def test_rnn_gradients_from_a_transposed_forward_match_interpreted():
    """forward returns a transposed array; handed back to backward at batch x
    hidden = 32,768, the activation's product lands in a temporary on the right."""
    results = []
    for mod in (velmora.sorvane, interpreted.sorvane):
        np.random.seed(12)
        rng = np.random.default_rng(12)
        cell = mod.RNNCell(8, 128)
        x, h, delta = rng.standard_normal((256, 8)), rng.standard_normal((256, 128)), rng.standard_normal((256, 128))
        h_t = cell(x, h)
        returned = [h_t, *cell.backward(delta, h_t, x, h)]
        results.append((returned, {k: v for k, v in vars(cell).items() if isinstance(v, np.ndarray)}))
    (returned_c, state_c), (returned_i, state_i) = results
    assert all(same_layout(a, b) for a, b in zip(returned_c, returned_i))
    assert all(same_layout(state_c[k], state_i[k]) for k in state_i)


@layout_of_the_interpreter
def test_gru_products_keep_the_nan_numpy_keeps():
    """Vectors of 32,768 (256 KiB): forward's `r * (dot + bnh)` and backward's
    `delta * (hidden - n)`, `delta * (1 - z)`, `dn * (dot + bnh)` write into
    their right-hand temporaries. A hidden state of one element, broadcast,
    keeps the weights small; forward's shape assertion fails after the step."""
    big = 32768
    results = []
    for mod in (velmora.quenlet, interpreted.quenlet):
        rng = np.random.default_rng(13)
        cell = mod.GRUCell(1, 1)
        weights = [with_nans(rng, rng.standard_normal((big, 1))) for _ in range(6)]
        biases = [with_nans(rng, rng.standard_normal(big)) for _ in range(6)]
        cell.init_weights(*weights, *biases)
        for name in ("dWrx", "dWzx", "dWnx", "dWrh", "dWzh", "dWnh"):
            setattr(cell, name, np.zeros((big, 1)))
        for name in ("dbrx", "dbzx", "dbnx", "dbrh", "dbzh", "dbnh"):
            setattr(cell, name, np.zeros(big))
        with pytest.raises(AssertionError):
            cell(np.array([0.5]), np.array([-0.25]))
        returned = cell.backward(with_nans(rng, rng.standard_normal(big)))
        results.append((returned, {k: v for k, v in vars(cell).items() if isinstance(v, np.ndarray)}))
    (returned_c, state_c), (returned_i, state_i) = results
    assert all(same_layout(a, b) for a, b in zip(returned_c, returned_i))
    assert all(same_layout(state_c[k], state_i[k]) for k in state_i)


class Marking:
    """An activation whose backward results leave marked: made read-only or
    weakly referenced. The cell holds each only until its backward ends."""

    def __init__(self, activation, mark, weak, seen):
        self.activation, self.mark, self.weak, self.seen = activation, mark, weak, seen

    def forward(self, z):
        self.seen.append(z.flags.writeable)
        return self.activation.forward(z)

    def backward(self, *args, **kwargs):
        self.seen.extend(a.flags.writeable for a in args)
        result = np.array(self.activation.backward(*args, **kwargs))
        if self.mark == "read-only":
            result.flags.writeable = False
        elif self.mark == "weakly referenced":
            self.weak.append(weakref.ref(result))
        return result


@pytest.mark.parametrize("mark", ["read-only", "weakly referenced"])
def test_arrays_let_go_are_reused_only_as_new_ones(mark):
    """An array the compiled code was the last to hold may serve again as a
    new result, but not one that anything could tell from a new one: later
    results stay writable and alone, weak references die with the array."""
    outcomes = []
    for mod in (velmora.quenlet, interpreted.quenlet):
        np.random.seed(8)
        cell = mod.GRUCell(3, 3)
        weak, seen = [], []
        cell.r_act, cell.z_act, cell.h_act = (Marking(a, mark, weak, seen)
                                              for a in (cell.r_act, cell.z_act, cell.h_act))
        x, h = np.arange(3.0), np.ones(3)
        returned = []
        for _ in range(3):
            returned += [cell(x, h), *cell.backward(np.ones(3))]
        arrays = returned + [v for v in vars(cell).values() if isinstance(v, np.ndarray)]
        outcomes.append(([a.flags.writeable for a in arrays], seen, [w() is None for w in weak],
                         [a.tobytes() for a in returned]))
    assert outcomes[0] == outcomes[1]
