"""Tests for the activation classes and the fully connected layer."""

import warnings

import numpy as np
import pytest

from conftest import numeric_gradient
from velmora.nn import activation, linear
from velmora.nn.activation import Sigmoid, Tanh
from velmora.nn.linear import Linear


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.mark.parametrize(
    "module, names",
    [(activation, {"Sigmoid", "Tanh"}), (linear, {"Linear"})],
)
def test_star_import_exports_only_the_classes(module, names):
    ns = {}
    exec(f"from {module.__name__} import *", ns)
    assert set(ns) - {"__builtins__"} == names
    assert set(module.__all__) == names


@pytest.mark.parametrize(
    "z",
    [0.0, -2.5, [-3.0, 0.0, 4.0], np.linspace(-20, 20, 9),
     np.linspace(-8, 8, 12).reshape(3, 4), np.array(1.7)],
)
def test_sigmoid_matches_logistic_formula(z):
    out = Sigmoid().forward(z)
    expected = 1.0 / (1.0 + np.exp(-np.asarray(z, dtype=float)))
    assert np.shape(out) == np.shape(z)
    np.testing.assert_allclose(out, expected, rtol=1e-14, atol=0)


def test_sigmoid_extremes_are_exact_limits_without_warnings():
    z = np.array([-1000.0, -750.0, 0.0, 750.0, 1000.0])
    with warnings.catch_warnings(), np.errstate(all="raise"):
        warnings.simplefilter("error")
        out = Sigmoid().forward(z)
    np.testing.assert_array_equal(out, [0.0, 0.0, 0.5, 1.0, 1.0])
    # Far tail keeps relative accuracy instead of collapsing to 1 - 1.
    np.testing.assert_allclose(Sigmoid().forward(-40.0), np.exp(-40.0), rtol=1e-14)


def test_sigmoid_is_the_two_branch_formula_to_the_bit():
    z = np.concatenate([np.linspace(-760.0, 760.0, 30001),
                        [np.inf, -np.inf, 0.0, -0.0, 1e-310, -1e-310, np.nan]])
    with np.errstate(under="ignore"):
        e = np.exp(-np.abs(z))
        expected = np.where(z >= 0, 1.0 / (1.0 + e), e / (1.0 + e))
    with np.errstate(all="raise"):
        out = Sigmoid().forward(z)
    assert out.tobytes() == expected.tobytes()


@pytest.mark.parametrize("shape", [(5,), (3, 4)])
@pytest.mark.parametrize("cls", [Sigmoid, Tanh])
def test_activation_backward_matches_finite_differences(cls, shape, rng):
    z = rng.normal(scale=2.0, size=shape)
    g = rng.normal(size=shape)
    act = cls()
    act.forward(z)
    expected = numeric_gradient(lambda: np.sum(g * cls().forward(z)), z)
    np.testing.assert_allclose(act.backward(g), expected, rtol=1e-6, atol=1e-9)


def test_tanh_backward_given_state_ignores_last_forward_layout(rng):
    # As in a batch-major caller whose forward ran hidden-major.
    z = rng.normal(size=(4, 3))
    g = rng.normal(size=(4, 3))
    state = np.tanh(z)
    act = Tanh()
    act.forward(z.T)
    positional = act.backward(g, state)
    keyword = act.backward(g, state=state)
    np.testing.assert_array_equal(positional, keyword)
    np.testing.assert_allclose(positional, g * (1 - state**2), rtol=1e-15)
    # Without a state it falls back to its own last output.
    np.testing.assert_allclose(act.backward(g.T), g.T * (1 - np.tanh(z.T) ** 2))


def test_sigmoid_instances_keep_separate_state(rng):
    z1, z2, g = rng.normal(size=(3, 6))
    a, b = Sigmoid(), Sigmoid()
    s1 = a.forward(z1)
    s2 = b.forward(z2)
    np.testing.assert_allclose(a.backward(g), g * s1 * (1 - s1))
    np.testing.assert_allclose(b.backward(g), g * s2 * (1 - s2))
    assert not np.allclose(s1, s2)


def test_linear_draws_documented_weights_and_nothing_else():
    np.random.seed(7)
    layer = Linear(3, 5)
    after = np.random.randn(4)

    np.random.seed(7)
    expected_W = np.random.randn(5, 3) / np.sqrt(3)
    expected_after = np.random.randn(4)

    np.testing.assert_array_equal(layer.W, expected_W)
    np.testing.assert_array_equal(after, expected_after)
    np.testing.assert_array_equal(layer.b, np.zeros(5))
    for grad, shape in [(layer.dW, (5, 3)), (layer.db, (5,))]:
        assert grad.shape == shape
        assert not grad.any()


@pytest.mark.parametrize("x_shape", [(1, 4), (6, 4), (4,)])
def test_linear_uses_assigned_weights(x_shape, rng):
    layer = Linear(4, 3)
    layer.W = rng.random((3, 4))
    layer.b = rng.normal(size=3)
    x = rng.normal(size=x_shape)
    out = layer(x)
    expected = np.einsum("oi,...i->...o", layer.W, x) + layer.b
    assert out.shape == x_shape[:-1] + (3,)
    np.testing.assert_allclose(out, expected, rtol=1e-13)


@pytest.mark.parametrize("x_shape", [(5, 4), (4,)])
def test_linear_backward_matches_finite_differences(x_shape, rng):
    layer = Linear(4, 3)
    layer.b = rng.normal(size=3)
    W, b = layer.W.copy(), layer.b.copy()
    x = rng.normal(size=x_shape)
    g = rng.normal(size=x_shape[:-1] + (3,))

    def loss(x_, W_=W, b_=b):
        return np.sum(g * (x_ @ W_.T + b_))

    layer.forward(x)
    dx = layer.backward(g)
    np.testing.assert_allclose(dx, numeric_gradient(lambda: loss(x), x), rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(
        layer.dW, numeric_gradient(lambda: loss(x, W_=W), W), rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(
        layer.db, numeric_gradient(lambda: loss(x, b_=b), b), rtol=1e-6, atol=1e-9)

    # A second backward adds the same increment again.
    first_dW, first_db = layer.dW.copy(), layer.db.copy()
    layer.backward(g)
    np.testing.assert_allclose(layer.dW, 2 * first_dW)
    np.testing.assert_allclose(layer.db, 2 * first_db)
