"""Calls to NumPy's own functions and small-array arithmetic, which compiled
code may carry out through NumPy's lower entry points: results, warnings and
errors stay those of the interpreted rendering whatever the operands, the
error state, or what `np` and its attributes have become."""

import importlib
import itertools
import math
import os
import pickle
import warnings

import numpy as np
import pytest

import interpreted.activation
import interpreted.linear
import interpreted.loss
import interpreted.quenlet
import interpreted.sorvane
import velmora.nn.activation
import velmora.nn.linear
import velmora.nn.loss
import velmora.quenlet
import velmora.sorvane
import models.lintaro

from conftest import FAST_PATHS as FAST_BUILD


def same(a, b):
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if not isinstance(a, np.ndarray):
        return type(a) is type(b) and repr(a) == repr(b)
    return (type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape
            and a.tobytes() == b.tobytes() and a.flags.c_contiguous == b.flags.c_contiguous
            and a.flags.f_contiguous == b.flags.f_contiguous)


def loss_step(mod, x, y, _):
    crit = mod.SoftmaxCrossEntropy()
    return crit, [crit(x, y), crit.backward()]


def gru_step(mod, x, h, delta):
    np.random.seed(3)
    cell = mod.GRUCell(x.shape[-1], h.shape[-1])
    return cell, [cell(x, h), cell.backward(delta)]


def rnn_step(mod, x, h, delta):
    np.random.seed(3)
    cell = mod.RNNCell(x.shape[-1], h.shape[-1])
    h_t = cell(x, h)
    return cell, [h_t, cell.backward(delta, h_t, x, h)]


def linear_step(mod, x, _, grad):
    np.random.seed(3)
    layer = mod.Linear(x.shape[-1], grad.shape[-1])
    return layer, [layer(x), layer.backward(grad)]


STEPS = {
    "loss": (loss_step, velmora.nn.loss, interpreted.loss),
    "gru": (gru_step, velmora.quenlet, interpreted.quenlet),
    "rnn": (rnn_step, velmora.sorvane, interpreted.sorvane),
    "linear": (linear_step, velmora.nn.linear, interpreted.linear),
}


NUMPY_DIR = os.path.dirname(np.__file__)


def outcome(run):
    """What a step gives: its values, or its exception, and its warnings,
    with the file of those raised inside NumPy's Python code (a fast path
    that warned in its place would name the caller's)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("returned", run())
        except Exception as error:  # compared by type and message
            result = ("raised", type(error), str(error))
    return result, [(w.category, str(w.message), w.filename.startswith(NUMPY_DIR)) for w in caught]


def compare(step, compiled, python, *inputs, errstate=None):
    outcomes = []
    for mod in (compiled, python):
        def run():
            obj, returned = step(mod, *inputs)
            return returned, {k: v for k, v in vars(obj).items() if isinstance(v, np.ndarray)}
        with np.errstate(**(errstate or {})):
            outcomes.append(outcome(run))
    (result_c, warned_c), (result_i, warned_i) = outcomes
    assert warned_c == warned_i
    assert result_c[0] == result_i[0], (result_c, result_i)
    if result_c[0] == "raised":
        assert result_c[1:] == result_i[1:]
        return
    (returned_c, state_c), (returned_i, state_i) = result_c[1], result_i[1]
    assert same(returned_c, returned_i)
    assert list(state_c) == list(state_i)
    assert all(same(state_c[k], state_i[k]) for k in state_c)


def vectors(rng, d, h, special=None, scale=1.0):
    x, hidden, delta = rng.standard_normal(d) * scale, rng.standard_normal(h), rng.standard_normal(h)
    if special is not None:
        x[1] = special
    return x, hidden, delta


SPECIALS = [None, np.nan, np.inf, -np.inf, -0.0, 1e308, 5e-324]
ERRSTATES = [{}, {"all": "ignore"}, {"all": "raise"}, {"all": "warn"}, {"over": "raise", "under": "ignore"}]


@pytest.mark.parametrize("errstate", ERRSTATES)
@pytest.mark.parametrize("special", SPECIALS)
@pytest.mark.parametrize("name", ["gru", "rnn"])
def test_cells_match_interpreted_on_special_values_under_every_errstate(name, special, errstate):
    step, compiled, python = STEPS[name]
    rng = np.random.default_rng(11)
    x, h, delta = vectors(rng, 6, 5, special)
    if name == "rnn":  # batches of 3
        x, h, delta = (np.stack([a, a * 0.5, -a]) for a in (x, h, delta))
    compare(step, compiled, python, x, h, delta, errstate=errstate)


@pytest.mark.parametrize("errstate", [{}, {"all": "raise"}])
@pytest.mark.parametrize("special", SPECIALS)
def test_gru_at_the_demo_size_matches_interpreted(special, errstate):
    """Hidden 64: outer products of 4,096 elements."""
    compare(*STEPS["gru"], *vectors(np.random.default_rng(27), 64, 64, special), errstate=errstate)


def gru_signs_step(mod, signs, delta):
    cell = mod.GRUCell(1, 1)
    cell.init_weights(*[np.array([[sign]]) for sign in signs], *[np.zeros(1)] * 6)
    return cell, [cell(np.ones(1), np.array([-0.0])), cell.backward(np.array([delta]))]


@pytest.mark.parametrize("delta", [-0.0, 0.0])
def test_gru_products_of_one_by_one_matrices_match_interpreted(delta):
    """np.dot multiplies a 1 x 1 matrix by its scalar, keeping the sign of a
    zero product, where BLAS's gemv, which serves larger ones, adds it to +0.
    Some signs of the weights make every term of dx a zero of one sign."""
    for signs in itertools.product((-1.0, 1.0), repeat=6):
        compare(gru_signs_step, velmora.quenlet, interpreted.quenlet, signs, delta)


def gru_accumulating_step(mod, x, h, delta, accumulated):
    np.random.seed(3)
    cell = mod.GRUCell(x.size, h.size)
    # No weights on the hidden state: a huge one leaves the gates unsaturated.
    cell.Wrh, cell.Wzh, cell.Wnh = (np.zeros((h.size, h.size)) for _ in range(3))
    for name in ("dWrx", "dWzx", "dWnx", "dWrh", "dWzh", "dWnh"):
        setattr(cell, name, np.full(getattr(cell, name).shape, accumulated))
    cell(x, h)
    return cell, [cell.backward(delta)]


@pytest.mark.parametrize("errstate", [{}, {"all": "raise"}, {"all": "ignore"}])
@pytest.mark.parametrize("accumulated, scale", [(1.0, 1.0), (np.finfo(float).max, 1e300), (-np.inf, 1e300),
                                                (8.9e307, 1.0), (np.nan, 1.0)])
def test_large_accumulations_near_overflow_match_interpreted(accumulated, scale, errstate):
    """`self.dWrh += np.outer(dr, self.hidden)` at hidden 64 (4,096 elements),
    into accumulators near the largest double, infinite or NaN: a sum that
    raises a flag leaves NumPy to compute it again from the target as it was."""
    x, h, delta = vectors(np.random.default_rng(28), 64, 64)
    compare(gru_accumulating_step, velmora.quenlet, interpreted.quenlet, x, h * scale, delta,
            accumulated, errstate=errstate)


def linear_accumulating(mod, accumulated, added):
    """`self.dW += g.T @ x` into dW = accumulated, with g.T @ x = added."""
    np.random.seed(3)
    layer = mod.Linear(added.size, 1)
    layer.dW = accumulated.reshape(1, -1)
    layer.x = added.reshape(1, -1)
    return lambda: layer.backward(np.ones((1, 1)))


def tanh_scaling(mod, grad, state):
    """`grad * (1.0 - state**2)`: the product written into the temporary."""
    return lambda: mod.Tanh().backward(grad, state)


BIG, INF = np.finfo(float).max, np.inf
# The flags the last operation raises: (step, its two operands). Sums that
# overflow and meet opposite infinities, products that overflow, underflow
# and meet an infinity and a zero; each alone, all together, none.
FLAGGED_IN_PLACE = {
    "add-overflow": (linear_accumulating, [BIG, 1.0], [BIG, 2.0]),
    "add-invalid": (linear_accumulating, [-INF, 1.0], [INF, 2.0]),
    "add-both": (linear_accumulating, [BIG, -INF, 1.0] * 1500, [BIG, INF, 2.0] * 1500),
    "add-none": (linear_accumulating, [1.0, -2.0], [3.0, 4.0]),
    "multiply-overflow": (tanh_scaling, [1e308, 0.5], [2.0, 0.5]),
    "multiply-underflow": (tanh_scaling, [3e-308, 0.5], [0.9, 0.5]),
    "multiply-invalid": (tanh_scaling, [INF, 0.5], [1.0, 0.5]),
    "multiply-all": (tanh_scaling, [1e308, 3e-308, INF, 0.5] * 1000, [2.0, 0.9, 1.0, 0.5] * 1000),
}


class Reports:
    """What np.errstate's "call" and "log" modes hand NumPy's reports to."""

    def __init__(self):
        self.seen = []

    def __call__(self, kind, flags):
        self.seen.append((kind, flags))

    def write(self, message):
        self.seen.append(message)


@pytest.mark.parametrize("errstate", [{}, {"all": "warn"}, {"all": "raise"}, {"all": "call"},
                                      {"all": "log"}, {"over": "raise", "invalid": "call"},
                                      {"all": "ignore"}])
@pytest.mark.parametrize("case", FLAGGED_IN_PLACE)
def test_flags_of_a_result_written_in_place_are_reported_as_numpy_reports_them(case, errstate):
    """The result is written over its operand, then the flags its loop raised
    are reported: warned, raised, handed to a callback or a log, in NumPy's
    order, with the operand left as NumPy leaves it even when one raises."""
    step, first, second = FLAGGED_IN_PLACE[case]
    first, second = np.array(first), np.array(second)
    seen = []
    for mod in (velmora.nn.linear, interpreted.linear) if step is linear_accumulating else (
            velmora.nn.activation, interpreted.activation):
        reports = Reports()
        target = first.copy()
        run = step(mod, target, second)
        with np.errstate(**errstate, call=reports):
            result = outcome(run)
        seen.append((*result, reports.seen, target.tobytes()))
    (ended_c, *reported_c), (ended_i, *reported_i) = seen
    assert reported_c == reported_i  # warnings, calls and log lines, the operand left
    assert ended_c[0] == ended_i[0]
    if ended_c[0] == "returned":
        assert same(ended_c[1], ended_i[1])
    else:
        assert ended_c[1:] == ended_i[1:]


def left_flags(kind):
    """Sets a floating-point flag by Python float arithmetic, which leaves it
    set: CPython checks no flags."""
    big, inf = float(np.finfo(float).max), float("inf")
    return {"overflow": lambda: big * 10.0, "invalid": lambda: inf * 0.0}[kind]()


@pytest.mark.parametrize("errstate", [{}, {"all": "raise"}, {"all": "warn"}])
@pytest.mark.parametrize("kind", ["overflow", "invalid"])
def test_flags_left_set_by_other_code_are_not_reported(monkeypatch, kind, errstate):
    """NumPy clears the flags before each loop, so one that other code left
    set is never reported: here an np.outer that leaves one set right before
    `self.dWrx += np.outer(dr, self.x)` writes in place."""
    outer = np.outer

    def leaving_flags(a, b):
        result = outer(a, b)
        left_flags(kind)
        return result

    monkeypatch.setattr(np, "outer", leaving_flags)
    x, h, delta = vectors(np.random.default_rng(30), 64, 64)
    outcomes = []
    for mod in (velmora.quenlet, interpreted.quenlet):
        np.random.seed(3)
        cell = mod.GRUCell(64, 64)
        with np.errstate(**errstate):
            outcomes.append(outcome(lambda: [cell(x, h), *cell.backward(delta), cell.dWrx.copy()]))
    (result_c, warned_c), (result_i, warned_i) = outcomes
    assert warned_c == warned_i == []
    assert result_c[0] == result_i[0] == "returned"
    assert same(result_c[1], result_i[1])


def tagged_nans(count, negative, payload):
    """Quiet NaNs whose payloads tell them apart."""
    bits = np.arange(count, dtype=np.uint64) + np.uint64(0x7FF8000000000000 + payload)
    return (bits | np.uint64(negative << 63)).view(np.float64)


def filled(rng, shape, kind, negative):
    """Random values with every second or third one special."""
    a = rng.standard_normal(shape)
    flat = a.reshape(-1)
    sign = -1.0 if negative else 1.0
    if kind == "nan":
        flat[::3] = tagged_nans(flat[::3].size, negative, 0x100 if negative else 0x200)
    elif kind == "zero":
        flat[::2] = sign * 0.0
    elif kind == "subnormal":
        flat[::2] = sign * 5e-324 * np.arange(1, flat[::2].size + 1)
    elif kind == "inf":
        flat[::3] = sign * np.inf
    return a


# Sizes on both sides of the direct loops' limit (16,384 elements) and of
# the switch from a stack buffer to a heap buffer (1,024), as (rows, columns).
SIZES = pytest.mark.parametrize("rows, columns", [(32, 32), (25, 41), (128, 128), (113, 145)])


@pytest.mark.parametrize("errstate", [{}, {"all": "raise"}])
@pytest.mark.parametrize("kinds", [("nan", "nan"), ("nan", "finite"), ("finite", "nan"),
                                   ("zero", "subnormal"), ("subnormal", "zero"), ("inf", "inf")])
@pytest.mark.parametrize("x_shape, y_shape", [
    ((4, 10), (4, 1)), ((4, 1), (4, 10)), ((1, 7), (1, 1)), ((5, 6), (5, 1)), ((9, 6), (9, 1)),
    ((6, 1), (6, 9)), ((128, 128), (128, 1)), ((113, 145), (113, 1)), ((113, 1), (113, 145)),
])
def test_row_broadcasts_match_interpreted(x_shape, y_shape, kinds, errstate):
    """A column beside a matrix on either side: `x - max`, `exps / sums` and
    `shift - log(sums)` in the loss, and its multiply and backward `-` with
    (n, 1) targets or scores. NaNs with payloads meet on both sides."""
    rng = np.random.default_rng(28)
    x = filled(rng, x_shape, kinds[0], True)
    y = filled(rng, y_shape, kinds[1], False)
    compare(*STEPS["loss"], x, y, None, errstate=errstate)


def laid_out(values, order):
    """values in C order, or in Fortran order as a transposed C array is."""
    return values.copy() if order == "C" else np.ascontiguousarray(values.T).T


@pytest.mark.parametrize("kinds", [("finite", "finite"), ("nan", "nan"), ("nan", "finite"), ("inf", "zero")])
@pytest.mark.parametrize("orders", ["CC", "CF", "FC", "FF"])
@pytest.mark.parametrize("shape", [(5, 7), (40, 60), (2, 3, 4)])
def test_elementwise_steps_in_either_order_match_interpreted(shape, orders, kinds):
    """`grad * (1.0 - state**2)` with each operand in C or Fortran order, as
    an RNN's transposed output reaches its activation: values, NaN payloads,
    warnings, and the result's order and strides."""
    rng = np.random.default_rng(31)
    grad = laid_out(filled(rng, shape, kinds[0], True), orders[0])
    state = laid_out(filled(rng, shape, kinds[1], False), orders[1])
    outcomes = []
    for mod in (velmora.nn.activation, interpreted.activation):
        outcomes.append(outcome(lambda: mod.Tanh().backward(grad, state)))
    (result_c, warned_c), (result_i, warned_i) = outcomes
    assert warned_c == warned_i
    assert same(result_c[1], result_i[1]) and result_c[1].strides == result_i[1].strides


@pytest.mark.parametrize("special", [None, np.nan, np.inf])
@pytest.mark.parametrize("name", ["loss", "gru", "rnn"])
@SIZES
def test_steps_at_the_size_limits_match_interpreted(rows, columns, name, special):
    """Direct loops, outer products, `+=` and arithmetic on temporaries at the
    sizes where they change buffers or leave the work to NumPy."""
    rng = np.random.default_rng(29)
    if name == "loss":
        x, y = rng.standard_normal((rows, columns)), np.eye(columns)[rng.integers(0, columns, rows)]
        x[1, 2] = x[1, 2] if special is None else special
        compare(*STEPS["loss"], x, y, None)
    elif name == "gru":  # outer products of rows x columns
        compare(*STEPS["gru"], *vectors(rng, columns, rows, special))
    else:  # (hidden, batch) temporaries
        x, h, delta = (rng.standard_normal((columns, rows)) for _ in range(3))
        x[1, 2] = x[1, 2] if special is None else special
        compare(*STEPS["rnn"], x, h, delta)


@pytest.mark.parametrize("errstate", [{}, {"all": "raise"}])
@pytest.mark.parametrize("kinds", [("nan", "nan"), ("nan", "finite"), ("finite", "nan"),
                                   ("zero", "zero"), ("inf", "zero"), ("inf", "subnormal")])
@pytest.mark.parametrize("rows, columns", [(1, 1), (1, 30), (30, 1), (5, 6), (9, 6), (7, 3), (4, 10)])
def test_outer_products_match_interpreted(rows, columns, kinds, errstate):
    """dW += np.outer(dr, x) in GRUCell.backward, (rows, columns), with NaN
    payloads on both sides, signed zeros, infinities, subnormals."""
    rng = np.random.default_rng(30)
    x = filled(rng, columns, kinds[1], False)
    h, delta = filled(rng, rows, kinds[0], True), filled(rng, rows, kinds[0], True)
    compare(*STEPS["gru"], x, h, delta, errstate=errstate)


def test_accumulated_outer_product_is_rounded_twice():
    """`dW += np.outer(a, b)` rounds each product, then each sum: no fused
    multiply-add. Started at -outer(a, b), dW sums to zero exactly, where a
    fused operation would leave each product's rounding error."""
    x, h, delta = np.random.default_rng(33).standard_normal((3, 4))

    def step(mod, start=None):
        np.random.seed(6)
        cell = mod.GRUCell(4, 4)
        cell(x, h)
        if start is not None:
            cell.dWrx = start.copy()
        cell.backward(delta)
        return cell

    reference = step(interpreted.quenlet)
    dr, products = reference.dbrx, reference.dWrx  # from zeros: dr and outer(dr, x)
    assert any(math.fma(a, b, -p) != 0 for (a, b), p in zip(itertools.product(dr, x), products.ravel()))
    results = [step(mod, -products).dWrx for mod in (velmora.quenlet, interpreted.quenlet)]
    assert same(*results) and not results[0].any()


class Recorded(np.ndarray):
    """A subclass that logs each ufunc NumPy hands it."""

    log = []

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        Recorded.log.append((ufunc.__name__, method))
        inputs = [i.view(np.ndarray) if isinstance(i, Recorded) else i for i in inputs]
        return getattr(ufunc, method)(*inputs, **kwargs)


class Dispatched(np.ndarray):
    """A subclass that logs each NumPy function that dispatches to it."""

    log = []

    def __array_function__(self, func, types, args, kwargs):
        Dispatched.log.append(func.__name__)
        return super().__array_function__(func, types, args, kwargs)


OUTSIDE_THE_GUARDS = pytest.mark.parametrize(
    "make",
    [
        lambda a: a.astype(np.float32),
        lambda a: a.astype(np.int64),
        lambda a: a.astype(np.dtype(np.float64).newbyteorder()),
        lambda a: np.asfortranarray(a),
        lambda a: np.repeat(a, 2, axis=-1)[..., ::2],  # strided view
        lambda a: np.broadcast_to(a[:1], a.shape),  # read-only, zero strides
        lambda a: a.view(Recorded),
        lambda a: a.view(Dispatched),
        lambda a: np.tile(a, (40, 60)),  # more elements than the loops take directly
        lambda a: a.astype(pickle.loads(pickle.dumps(a.dtype))),  # an equal dtype, not NumPy's own
    ],
    ids=["float32", "int64", "swapped", "fortran", "strided", "broadcast", "subclass",
         "dispatched", "large", "unpickled"],
)


@OUTSIDE_THE_GUARDS
@pytest.mark.parametrize("name", ["loss", "rnn"])
def test_operands_outside_the_guards_match_interpreted(name, make):
    rng = np.random.default_rng(14)
    base = rng.standard_normal((3, 4))
    if name == "loss":
        x = make(base)
        compare(*STEPS["loss"], x, np.eye(x.shape[1])[[0, 1, 2]], None)
        return
    x, h, delta = (make(rng.standard_normal((3, 4))) for _ in range(3))
    assert logged(lambda mod: rnn_step(mod, x, h, delta), velmora.sorvane, interpreted.sorvane)
    compare(*STEPS["rnn"], x, h, delta)


def logged(step, *modules):
    """Whether the subclasses saw the same calls from every module's step."""
    logs = []
    for mod in modules:
        Recorded.log, Dispatched.log = [], []
        try:
            step(mod)
        except ValueError:  # compare() checks that both raise alike
            pass
        logs.append((Recorded.log, Dispatched.log))
    return all(log == logs[0] for log in logs)


@OUTSIDE_THE_GUARDS
def test_gru_weights_outside_the_guards_match_interpreted(make):
    rng = np.random.default_rng(21)
    weights = [make(rng.standard_normal((4, 4))) for _ in range(6)]
    weights += [rng.standard_normal(4) for _ in range(6)]
    x, h, delta = (rng.standard_normal(4) for _ in range(3))

    def step(mod, *_):
        cell = mod.GRUCell(4, 4)
        cell.init_weights(*weights)
        return cell, [cell(x, h), cell.backward(delta)]

    assert logged(step, velmora.quenlet, interpreted.quenlet)
    compare(step, velmora.quenlet, interpreted.quenlet)


@pytest.mark.parametrize(
    "attribute, replacement",
    [
        ("max", lambda a, axis=None, keepdims=False: np.min(a, axis=axis, keepdims=keepdims)),
        ("sum", lambda a, axis=None: np.prod(a, axis=axis)),
        ("exp", np.expm1),
        ("log", np.log1p),
        ("multiply", np.add),
        ("maximum", np.minimum),  # what np.max reduces with
        ("add", np.subtract),  # what np.sum reduces with
    ],
)
def test_replaced_numpy_functions_are_called(monkeypatch, attribute, replacement):
    rng = np.random.default_rng(15)
    x, y = rng.standard_normal((4, 10)), np.eye(10)[[1, 2, 3, 4]]
    monkeypatch.setattr(np, attribute, replacement)
    compare(*STEPS["loss"], x, y, None)


@pytest.mark.parametrize("attribute, replacement", [("outer", np.add.outer), ("dot", np.inner)])
def test_replaced_gru_functions_are_called(monkeypatch, attribute, replacement):
    monkeypatch.setattr(np, attribute, replacement)
    compare(*STEPS["gru"], *vectors(np.random.default_rng(16), 5, 5))


def test_numpy_internals_changed_after_import_are_honoured(monkeypatch):
    """np.outer reads `multiply` from its own module; np.max its code."""
    import numpy._core.numeric as numeric
    monkeypatch.setattr(numeric, "multiply", np.add)
    compare(*STEPS["gru"], *vectors(np.random.default_rng(17), 4, 4))
    monkeypatch.undo()
    implementation = np.max._implementation
    monkeypatch.setattr(implementation, "__code__", np.min._implementation.__code__)
    compare(*STEPS["loss"], np.random.default_rng(18).standard_normal((4, 10)), np.eye(10)[:4], None)


def counting(log, function):
    def spy(*args, **kwargs):
        log.append(function.__name__)
        return function(*args, **kwargs)
    return spy


@pytest.mark.parametrize("module, name", [
    ("numpy._core._methods", "umr_sum"),  # what ndarray.sum's helper calls
    ("numpy._core.fromnumeric", "_wrapreduction"),
    ("numpy._core.numeric", "asarray"),  # read by np.outer
])
def test_numpy_helpers_replaced_after_import_are_called(monkeypatch, module, name):
    module = importlib.import_module(module)
    counts = []
    for mod, step in ((velmora.nn.loss, interpreted.loss), (velmora.quenlet, interpreted.quenlet)):
        for side in (mod, step):
            log = []
            monkeypatch.setattr(module, name, counting(log, getattr(module, name)))
            if side.__name__.endswith("loss"):
                loss_step(side, np.random.default_rng(22).standard_normal((4, 10)), np.eye(10)[:4], None)
            else:
                gru_step(side, *vectors(np.random.default_rng(23), 4, 4))
            monkeypatch.undo()
            counts.append(len(log))
    assert counts[0] == counts[1] and counts[2] == counts[3] and sum(counts) > 0


@pytest.mark.parametrize("name", ["_max_dispatcher", "_sum_dispatcher", "_outer_dispatcher"])
def test_numpy_argument_functions_with_new_code_are_called(monkeypatch, name):
    import numpy._core.fromnumeric as fromnumeric
    import numpy._core.numeric as numeric
    module = numeric if name == "_outer_dispatcher" else fromnumeric
    function = getattr(module, name)
    calls = []
    monkeypatch.setattr(module, "_calls", calls, raising=False)  # the new code's global

    def spy(*args, **kwargs):
        _calls.append(1)  # noqa: F821
        return args[:1]

    monkeypatch.setattr(function, "__code__", spy.__code__)
    counts = []
    for mod in (velmora.nn.loss, interpreted.loss, velmora.quenlet, interpreted.quenlet):
        calls.clear()
        if mod.__name__.endswith("loss"):
            loss_step(mod, np.random.default_rng(24).standard_normal((4, 10)), np.eye(10)[:4], None)
        else:
            gru_step(mod, *vectors(np.random.default_rng(25), 4, 4))
        counts.append(len(calls))
    assert counts[0] == counts[1] and counts[2] == counts[3] and sum(counts) > 0


def test_read_only_accumulator_fails_as_interpreted():
    rng = np.random.default_rng(19)
    errors = []
    for mod in (velmora.quenlet, interpreted.quenlet):
        cell = mod.GRUCell(4, 4)
        cell.dbrx = np.zeros(4)
        cell.dbrx.flags.writeable = False
        cell(rng.standard_normal(4), rng.standard_normal(4))
        with pytest.raises(ValueError) as info:
            cell.backward(rng.standard_normal(4))
        errors.append((str(info.value), info.traceback[-1].lineno))
    assert errors[0][0] == errors[1][0]


def test_inference_matches_interpreted():
    import interpreted.lintaro
    rng = np.random.default_rng(20)
    inputs = rng.standard_normal((7, 5))
    results = []
    for mod in (models.lintaro, interpreted.lintaro):
        np.random.seed(4)
        results.append(mod.inference(mod.CharacterPredictor(5, 6, 9), inputs))
    assert same(*results)


ENTRY_POINTS = ("add", "subtract", "multiply", "divide", "negative", "square", "exp", "log", "tanh",
                "maximum", "copysign", "heaviside", "matmul", "dot.matmul", "add.reduce", "maximum.reduce", "flags", "sse",
                "max", "sum", "ndarray.sum", "outer", "dot")


def test_fast_paths_follow_the_build():
    functions = [velmora.nn.loss.SoftmaxCrossEntropy.forward, velmora.quenlet.GRUCell.forward,
                 velmora.sorvane.RNNCell.forward, models.lintaro.inference]
    assert [f._fast_paths for f in functions] == [FAST_BUILD] * 4
    assert {f._numpy_entry_points for f in functions} == {ENTRY_POINTS if FAST_BUILD else ()}


STEPS_COMPARED = """
import numpy as np
import velmora.nn.loss, velmora.quenlet
import interpreted.loss, interpreted.quenlet
print(" ".join(velmora.nn.loss.SoftmaxCrossEntropy.forward._numpy_entry_points))
rng = np.random.default_rng(26)
x, y = rng.standard_normal((4, 10)), np.eye(10)[:4]
vectors = rng.standard_normal((3, 5))
results, calls = [], []
for loss, gru in ((velmora.nn.loss, velmora.quenlet), (interpreted.loss, interpreted.quenlet)):
    log.clear()
    crit = loss.SoftmaxCrossEntropy()
    results.append([crit(x, y), crit.backward()])
    np.random.seed(5)
    cell = gru.GRUCell(5, 5)
    results.append([cell(vectors[0], vectors[1]), *cell.backward(vectors[2])])
    calls.append(list(log))
assert calls[0] == calls[1], calls
assert [a.tobytes() for a in results[0] + results[1]] == [a.tobytes() for a in results[2] + results[3]]
"""


@pytest.mark.skipif(not FAST_BUILD, reason="the general path captures nothing")
@pytest.mark.parametrize("replace, off", [
    ("import numpy._core.fromnumeric as m; f = m._wrapreduction\n"
     "m._wrapreduction = lambda *a, **k: log.append(1) or f(*a, **k)", {"max", "sum"}),
    ("import numpy._core._methods as m; f = m._sum\n"
     "m._sum = lambda *a, **k: log.append(1) or f(*a, **k)", {"ndarray.sum"}),
    ("import numpy._core._methods as m; f = m.umr_sum\n"
     "m.umr_sum = lambda *a, **k: log.append(1) or f(*a, **k)", {"ndarray.sum"}),
    ("import numpy._core.fromnumeric as m\n"
     "m._gentype = type(log)", {"sum"}),
    ("import numpy._core.numeric as m; f = m.asarray\n"
     "m.asarray = lambda *a, **k: log.append(1) or f(*a, **k)", {"outer"}),
    ("import numpy as m\n"  # new code reading the same names, run with fromnumeric's globals
     "m.max._implementation.__code__ = (lambda a, axis=None, out=None, keepdims=None,"
     " initial=None, where=None: _wrapreduction(-a, np.maximum, 'max', axis, None, out,"
     " keepdims=keepdims, initial=initial, where=where)).__code__", {"max"}),
    ("import numpy as m, numpy._core.multiarray as ma\n"
     "f = m.dot; ma.dot = m.dot = lambda *a, **k: log.append(1) or f(*a, **k)", {"dot", "dot.matmul"}),
])
def test_numpy_replaced_before_loading_is_called(python, replace, off):
    """What is not NumPy's own when the modules load is never skipped."""
    proc = python("log = []\n" + replace + STEPS_COMPARED)
    assert proc.returncode == 0, proc.stderr
    assert set(proc.stdout.split()) == set(ENTRY_POINTS) - off


@pytest.mark.skipif(not FAST_BUILD, reason="the general path tests no loop")
@pytest.mark.parametrize("failing", [{"exp", "subtract", "add"}, {"add.reduce", "maximum.reduce"},
                                     {"dot.matmul"}, {"matmul", "dot.matmul"}, {"flags"}, {"sse"}])
def test_loops_failing_their_self_test_are_not_used(python, failing):
    proc = python("log = []" + STEPS_COMPARED,
                  env={"VELMORA_PRETEND_LOOP_MISMATCH": ",".join(sorted(failing))})
    assert proc.returncode == 0, proc.stderr
    # A reduction by the loop needs the loop; flags are raised through the
    # arithmetic loops.
    arithmetic = {"add", "subtract", "multiply", "divide"}
    assert set(proc.stdout.split()) == set(ENTRY_POINTS) - failing - {
        f"{name}.reduce" for name in failing} - ({"flags"} if failing & arithmetic else set())


@pytest.mark.skipif(not FAST_BUILD, reason="the general path has nothing to let through")
def test_memory_error_passes_through_at_once(python):
    """np.dot of a product too large to allocate raises MemoryError from the
    direct call, without a second attempt through NumPy's dispatcher."""
    proc = python("""
import sys
import numpy as np
import velmora.quenlet
cell = velmora.quenlet.GRUCell(1, 1)
cell.Wrx, x = np.ones((1 << 21, 1)), np.ones((1, 1 << 21))
calls = []
sys.setprofile(lambda frame, event, arg: event == "call"
               and frame.f_code.co_filename.endswith("multiarray.py") and calls.append(1))
try:
    cell.forward(x, np.zeros(1))
except MemoryError:
    sys.setprofile(None)
    print(calls)
""", "-O", env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[]"


FRESH_NUMPY = """
import sys
import numpy as np
from velmora.nn.loss import SoftmaxCrossEntropy
from interpreted.loss import SoftmaxCrossEntropy as Interpreted
x = np.random.default_rng(1).standard_normal((256, 300))
y = np.eye(300)[np.arange(256)]
expected = Interpreted()(x, y)
"""


def test_large_negation_consults_no_replaced_negative(python):
    proc = python(FRESH_NUMPY + """
calls = []
genuine = np.negative
np.negative = lambda *a, **k: calls.append(1) or genuine(*a, **k)
first = SoftmaxCrossEntropy()(x, y)
np.negative = genuine
assert calls == [] and first.tobytes() == expected.tobytes()
""")
    assert proc.returncode == 0, proc.stderr


def test_large_loss_needs_no_numpy_import_after_small_calls(python):
    proc = python(FRESH_NUMPY + """
SoftmaxCrossEntropy()(x[:4, :10], y[:4, :10])
sys.modules["numpy"] = None
assert SoftmaxCrossEntropy()(x, y).tobytes() == expected.tobytes()
""")
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("env, expected", [
    ({"VELMORA_PRETEND_PY_VERSION": "0x030d63f0"}, False),
    ({"VELMORA_PRETEND_PY_VERSION": "0x02070ff0"}, False),
    ({"VELMORA_FAST_PATHS": "0"}, False),
    ({"VELMORA_FAST_PATHS": "Off"}, False),
    ({"VELMORA_FAST_PATHS": "1"}, FAST_BUILD),
])
def test_another_interpreter_version_or_the_environment_takes_the_general_path(python, env, expected):
    proc = python("""
import numpy as np
import models.lintaro, velmora.nn.loss, velmora.quenlet, velmora.sorvane
from interpreted.loss import SoftmaxCrossEntropy as Interpreted
functions = (velmora.nn.loss.SoftmaxCrossEntropy.forward, velmora.quenlet.GRUCell.forward,
             velmora.sorvane.RNNCell.forward, models.lintaro.inference)
print([f._fast_paths for f in functions])
assert all(bool(f._numpy_entry_points) == f._fast_paths for f in functions)
x, y = np.random.default_rng(2).standard_normal((4, 10)), np.eye(10)[:4]
assert velmora.nn.loss.SoftmaxCrossEntropy()(x, y).tobytes() == Interpreted()(x, y).tobytes()
import velmora.nn.activation, interpreted.activation  # a temporary on the right, of 256 KiB
grad, state = np.full((300, 120), 0.5), np.tanh(np.ones((120, 300))).T
assert (velmora.nn.activation.Tanh().backward(grad, state).tobytes()
        == interpreted.activation.Tanh().backward(grad, state).tobytes())
""", env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[0] == str([expected] * 4)


@pytest.mark.parametrize("offset", [-1, 1, 0])
@pytest.mark.parametrize("size", [8, 2000])
def test_accumulating_a_gradient_that_overlaps_its_accumulator(offset, size):
    """A gate whose backward returns a view sharing memory with the bias
    accumulator it is added into: `dbrx += dr` reads every element of `dr`
    before writing, as NumPy's overlap handling does."""
    results = []
    for mod in (velmora.quenlet, interpreted.quenlet):
        np.random.seed(4)
        cell = mod.GRUCell(3, size)
        shared = np.arange(size + 2, dtype=float) * 0.5
        cell.dbrx = shared[1:size + 1]
        gate = cell.r_act

        class Overlapping:
            def forward(self, z):
                return gate.forward(z)

            def backward(self, grad):
                return shared[1 + offset:size + 1 + offset]

        cell.r_act = Overlapping()
        cell(np.ones(3), np.ones(size))
        cell.backward(np.ones(size))
        results.append(shared.tobytes())
    assert results[0] == results[1]


LONG_RUNS = [8192, 8193, 10000]


# The loss sums along rows (its classes), the RNN along columns (its batch, in
# its bias gradients and the inner axis of its weight gradients): the long
# runs go along the axis each step reduces, so that the RNN stays one unit
# wide. A linear layer of one input and as many outputs as a row is long sums
# its batch of one such row along the batch axis, with a weight of one column.
@pytest.mark.parametrize("name, rows, columns", [
    *[(name, 1, n) for name in ("loss", "linear") for n in LONG_RUNS],
    *[("rnn", n, 1) for n in LONG_RUNS],
    *[(name, *shape) for name in ("loss", "rnn") for shape in [(300, 1), (40, 2)]]])
def test_reductions_of_long_rows_and_single_columns_match_interpreted(name, rows, columns):
    """Sums whose order shows in their bits (magnitudes spread over 2^-40..2^40):
    runs up to 8,192 elements summed in one pairwise call, longer ones left
    to NumPy (which splits them by version), a single column summed as the
    vector it is."""
    rng = np.random.default_rng(rows * columns)
    spread = rng.standard_normal((rows, columns)) * np.exp2(rng.integers(-40, 40, (rows, columns)))
    small = rng.standard_normal((rows, columns)) * 0.1
    if name == "loss":
        compare(*STEPS["loss"], spread, np.abs(small), None)
    elif name == "rnn":  # the spread reaches the batch sums through delta
        compare(*STEPS["rnn"], small, small, spread)
    else:
        compare(*STEPS["linear"], small[:, :1], None, spread)


class FirstCallRaises:
    """An np.seterrcall callback that raises on its first call only."""

    def __init__(self):
        self.calls = []

    def __call__(self, kind, flag):
        self.calls.append(kind)
        if len(self.calls) == 1:
            raise FloatingPointError(f"first call: {kind}")


@pytest.mark.parametrize("errstate", [{"invalid": "raise"}, {"all": "warn"}, {"all": "raise"},
                                      {"all": "call"}, {"all": "ignore"}])
def test_a_product_reports_its_floating_point_error_once(errstate):
    """10 * 1e308 - 10 * 1e308 in np.dot overflows, then gives inf - inf:
    NumPy (2.5) reports that from within the product, once, then raises."""
    outcomes = []
    for mod in (velmora.quenlet, interpreted.quenlet):
        cell = mod.GRUCell(2, 1)
        zero, one = np.zeros((1, 1)), np.zeros(1)
        cell.init_weights(np.array([[10.0, -10.0]]), *[np.zeros((1, 2))] * 2, *[zero] * 3, *[one] * 6)
        callback = FirstCallRaises()
        with warnings.catch_warnings(record=True) as caught, np.errstate(**errstate, call=callback):
            warnings.simplefilter("always")
            try:
                outcome = cell(np.array([1e308, 1e308]), np.zeros(1)).tobytes()
            except FloatingPointError as error:
                outcome = str(error)
        outcomes.append((outcome, [str(w.message) for w in caught], callback.calls))
    assert outcomes[0] == outcomes[1]
