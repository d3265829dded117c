import math
import warnings

import numpy as np
import pytest

import interpreted.loss as interpreted
import velmora.nn.loss as loss_module
from conftest import RecordingNumPy, entries, last_entry, numeric_gradient, traced
from velmora.nn.loss import Criterion, SoftmaxCrossEntropy

FILE = "velmora/nn/loss.py"
FORWARD = "velmora.nn.loss.SoftmaxCrossEntropy.forward"


def reference(x, y):
    """Softmax and cross-entropy row by row with Python floats."""
    softmax, losses = [], []
    for row, target in zip(x.tolist(), y.tolist()):
        top = max(row)
        log_total = top + math.log(math.fsum(math.exp(v - top) for v in row))
        softmax.append([math.exp(v - log_total) for v in row])
        losses.append(math.fsum(t * (log_total - v) for v, t in zip(row, target)))
    return np.array(softmax), np.array(losses)


def one_hot(classes, count):
    return np.eye(count)[classes]


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.mark.parametrize("scale", [1.0, 30.0, 1000.0, 1e300])
def test_forward_and_backward_match_reference(rng, scale):
    x = rng.standard_normal((5, 7)) * scale
    y = one_hot([0, 3, 6, 2, 2], 7)
    crit = SoftmaxCrossEntropy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        loss = crit(x, y)
        gradient = crit.backward()
    softmax, expected = reference(x, y)
    assert loss.shape == (5,) and gradient.shape == (5, 7)
    assert np.all(np.isfinite(loss)) and np.all(np.isfinite(gradient))
    np.testing.assert_allclose(crit.softmax, softmax, rtol=1e-12, atol=1e-300)
    np.testing.assert_allclose(loss, expected, rtol=1e-12)
    assert np.array_equal(gradient, crit.softmax - y)  # undivided by the batch size


def test_gradient_is_derivative_of_each_rows_loss(rng):
    x = rng.standard_normal((3, 4))
    y = rng.random((3, 4))  # any target weights, not only one-hot
    y /= y.sum(axis=1, keepdims=True)
    crit = SoftmaxCrossEntropy()
    crit(x, y)
    gradient = crit.backward()
    # Row i of the gradient is the derivative of row i's own loss.
    numeric = np.array(
        [numeric_gradient(lambda: SoftmaxCrossEntropy()(x, y)[i], x)[i] for i in range(len(x))]
    )
    np.testing.assert_allclose(gradient, numeric, atol=1e-8)


def test_results_are_bit_identical_to_the_same_numpy_statements(rng):
    x = rng.standard_normal((6, 10)) * 5
    y = one_hot([1, 2, 3, 4, 5, 6], 10)
    crit = SoftmaxCrossEntropy()
    loss = crit(x, y)
    shift = x - np.max(x, axis=-1, keepdims=True)
    exps = np.exp(shift)
    sums = exps.sum(axis=1, keepdims=True)
    softmax = exps / sums
    expected = np.sum(np.multiply(y, -(shift - np.log(sums))), axis=1)
    assert np.array_equal(crit.softmax, softmax) and np.array_equal(loss, expected)
    assert np.array_equal(crit.backward(), softmax - y)


@pytest.mark.parametrize("shape", [(4, 10), (256, 300)])
def test_attribute_and_numpy_accesses_follow_the_interpreter(monkeypatch, rng, shape):
    x = rng.standard_normal(shape) * 3
    y = one_hot(rng.integers(0, shape[1], shape[0]), shape[1])
    runs = []
    for module in (loss_module, interpreted):
        log = []
        monkeypatch.setattr(module, "np", RecordingNumPy(log))
        crit = traced(module.SoftmaxCrossEntropy, log)()
        results = [crit(x, y), crit.backward(), crit.softmax]
        runs.append((log, results))
    (log, results), (python_log, python_results) = runs
    assert log == python_log
    assert all(a.tobytes() == b.tobytes() for a, b in zip(results, python_results))


def test_uniform_scores_give_log_of_class_count():
    crit = SoftmaxCrossEntropy()
    loss = crit(np.zeros((4, 10)), one_hot([1, 2, 3, 4], 10))
    assert np.all(crit.softmax == 0.1)
    np.testing.assert_allclose(loss, np.log(10), rtol=1e-15)


def test_underflowing_probability_against_zero_target_stays_finite():
    x = np.array([[0.0, -800.0, 5.0]])  # exp(-805) underflows to 0
    crit = SoftmaxCrossEntropy()
    loss = crit(x, np.array([[0.0, 0.0, 1.0]]))
    assert crit.softmax[0, 1] == 0.0
    np.testing.assert_allclose(loss, [np.log1p(np.exp(-5.0))], rtol=1e-12)


def test_state_and_attributes(rng):
    crit = SoftmaxCrossEntropy()
    assert vars(crit) == {"logits": None, "labels": None, "loss": None}
    x, y = rng.standard_normal((2, 3)), np.zeros((5, 3))[:1]  # y's length differs; broadcasting copes
    loss = crit(x, y)
    assert crit.logits is x and crit.labels is y and crit.batch_size == 1
    assert np.array_equal(loss, [0.0, 0.0])  # all-zero targets weigh nothing
    first = crit.backward()
    assert first is crit.gradient and crit.backward() is not first
    y[0, 0] = 1.0  # the object keeps the caller's arrays
    assert crit.backward()[0, 0] == crit.softmax[0, 0] - 1.0


@pytest.mark.parametrize(
    "x, y, error, line, already_set",
    [
        (np.zeros((2, 3)), [[1, 0, 0]], AttributeError, 51, {"logits", "labels"}),
        (np.zeros(3), np.zeros((3, 3)), np.exceptions.AxisError, 53, {"logits", "labels", "batch_size"}),
        (np.zeros((2, 3)), np.zeros((2, 4)), ValueError, 54, {"logits", "labels", "batch_size", "softmax"}),
    ],
)
def test_failures_keep_what_was_set(x, y, error, line, already_set):
    crit = SoftmaxCrossEntropy()
    with pytest.raises(error) as info:
        crit.forward(x, y)
    assert (FILE, line, FORWARD) in entries(info)
    assert set(vars(crit)) == {"loss"} | already_set
    assert crit.logits is x and crit.labels is y and crit.loss is None


def test_backward_before_forward():
    with pytest.raises(AttributeError, match="softmax") as info:
        SoftmaxCrossEntropy().backward()
    assert last_entry(info) == (FILE, 64, "velmora.nn.loss.SoftmaxCrossEntropy.backward")


@pytest.mark.parametrize(
    "call, trail",
    [
        (lambda: SoftmaxCrossEntropy().derivative(), [(30, "Criterion.derivative")]),
        (lambda: Criterion().forward(1, 2), [(27, "Criterion.forward")]),
        (lambda: Criterion()(1, 2), [(24, "Criterion.__call__"), (27, "Criterion.forward")]),
    ],
)
def test_abstract_methods(call, trail):
    with pytest.raises(NotImplementedError) as info:
        call()
    assert info.value.args == ()
    assert entries(info)[-len(trail):] == [(FILE, line, "velmora.nn.loss." + name) for line, name in trail]


def test_init_finds_its_class_through_the_global_at_each_call():
    try:
        loss_module.SoftmaxCrossEntropy = Criterion
        crit = SoftmaxCrossEntropy()  # super(Criterion, self) skips Criterion.__init__
        assert vars(crit) == {}
    finally:
        loss_module.SoftmaxCrossEntropy = SoftmaxCrossEntropy


def test_call_looks_up_forward_on_the_instance():
    crit = SoftmaxCrossEntropy()
    crit.forward = lambda x, y: ("instance", x, y)
    assert crit(1, 2) == ("instance", 1, 2)


@pytest.mark.parametrize(
    "x, y",
    [
        (None, None),
        (np.zeros((2, 3), dtype=object), np.zeros((2, 3))),
        (np.zeros((0, 3)), np.zeros((0, 3))),
        ("text", np.zeros((2, 2))),
        (np.zeros(()), np.zeros(())),
        (np.ones((2, 3), dtype=np.int8), np.eye(3)[:2]),
    ],
)
def test_odd_inputs_raise_or_return(x, y):
    crit = SoftmaxCrossEntropy()
    try:
        crit(x, y)
        crit.backward()
    except Exception as error:
        assert any(e[0] == FILE for e in entries(pytest.ExceptionInfo.from_exception(error)))
