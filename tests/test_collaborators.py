"""Tests for the activation classes and the fully connected layer."""

import inspect
import os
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


# --- The compiled collaborators against their interpreted renderings.

import interpreted.activation  # noqa: E402
import interpreted.linear  # noqa: E402

COLLABORATORS = [(activation, interpreted.activation), (linear, interpreted.linear)]


def outcome(run):
    """Bits of what `run` returns, or its exception by type, message, line and
    the type of its context; with its warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = run()
            result = ("returned", value.dtype, value.shape, value.tobytes())
        except Exception as error:
            result = ("raised", type(error), str(error), traceback_lines(error),
                      type(error.__context__))
    return result, [(w.category, str(w.message)) for w in caught]


def traceback_lines(error):
    import traceback

    return [(os.path.basename(e.filename), e.lineno) for e in traceback.extract_tb(error.__traceback__)
            if e.filename.endswith(("activation.py", "linear.py"))]


def both(run, errstate="warn"):
    results = []
    for module in (activation, interpreted.activation):
        with np.errstate(all=errstate):
            results.append(outcome(lambda: run(module)))
        assert np.geterr() == {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}
    return results


SNAN = np.array([0x7FF0000000000001], dtype=np.uint64).view(np.float64)
Z_VALUES = [
    np.linspace(-30, 30, 13),
    np.array([-800.0, -709.5, -0.0, 0.0, 5e-324, -5e-324, np.inf, -np.inf, np.nan, -np.nan]),
    np.concatenate([SNAN, [1.0, -1.0]]),
    # NaNs with payloads, either sign.
    np.array([0x7FF8000000000ABC, 0xFFF8000000000123, 0x3FF0000000000000], dtype=np.uint64)
    .view(np.float64),
    # Either side of the largest size called directly.
    np.linspace(-40, 40, 16384),
    np.linspace(-40, 40, 16385),
    np.linspace(-3, 3, 12).reshape(3, 4),
    np.linspace(-3, 3, 12).reshape(4, 3).T,  # not contiguous
    np.linspace(-3, 3, 6).astype(np.float32),
    np.array(0.25),
    [0.5, -2.0],
    3,
    "text",
]


@pytest.mark.parametrize("errstate", ["warn", "raise", "ignore"])
@pytest.mark.parametrize("z", Z_VALUES, ids=range(len(Z_VALUES)))
@pytest.mark.parametrize("name", ["Sigmoid", "Tanh"])
def test_activations_are_their_renderings_bit_for_bit(name, z, errstate):
    def run(module):
        act = getattr(module, name)()
        out = act.forward(z)
        grad = np.ones_like(out) * 0.5
        return np.stack([np.asarray(out, dtype=float), act.backward(grad),
                         act.backward(grad, out) if name == "Tanh" else act.backward(grad)])

    compiled, rendered = both(run, errstate)
    assert compiled == rendered


def test_sigmoid_underflow_is_silenced_by_retrying():
    compiled, rendered = both(lambda m: m.Sigmoid().forward(np.array([-800.0, 2.0])), "raise")
    assert compiled == rendered and compiled[0][0] == "returned"


def failing_errstate(**kwargs):
    raise ValueError("no errstate here")


@pytest.mark.parametrize(
    "errstate_stand_in, expected",
    [
        (lambda **kw: object(), "does not support the context manager protocol"),
        (lambda **kw: type("EnterOnly", (), {"__enter__": lambda self: self})(), "missed __exit__"),
        # Suppressing the failure leaves e unassigned, as a Python function would.
        (lambda **kw: type("Suppress", (), {"__enter__": lambda self: self,
                                             "__exit__": lambda self, *a: True})(),
         "cannot access local variable 'e'"),
        (failing_errstate, "no errstate here"),
    ],
)
def test_a_replaced_errstate_fails_as_in_python(monkeypatch, errstate_stand_in, expected):
    errstate = np.errstate
    monkeypatch.setattr(np, "errstate", errstate_stand_in)

    def run(module):
        return module.Sigmoid().forward(np.array([1.0, -800.0]))

    with errstate(under="raise"):
        compiled = outcome(lambda: run(activation))
        rendered = outcome(lambda: run(interpreted.activation))
    assert compiled == rendered
    assert expected in compiled[0][2]
    # Raised in the handler, the underflow is the context; after it, nothing.
    assert compiled[0][4] is (type(None) if "local variable" in expected else FloatingPointError)


@pytest.mark.parametrize("module", [activation, interpreted.activation, linear, interpreted.linear])
def test_backward_before_forward_is_a_runtime_error(module):
    obj = getattr(module, "Linear", None)
    layers = [obj(2, 3)] if obj else [module.Sigmoid(), module.Tanh()]
    for layer in layers:
        with pytest.raises(RuntimeError, match=r"\.backward\(\) called"):
            layer.backward(np.ones(3))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.backward(), "backward() takes at least 2 positional arguments (1 given)"),
        (lambda t: t.backward(1, 2, 3), "backward() takes at most 3 positional arguments (4 given)"),
        (lambda t: t.backward(state=1), "backward() takes at least 2 positional arguments (1 given)"),
        (lambda t: t.backward(1, grad=2), "backward() got multiple values for keyword argument 'grad'"),
        (lambda t: t.forward(), "forward() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_tanh_backward_state_defaults_to_none(call, message):
    assert Tanh.backward.__defaults__ == (None,) and Tanh.forward.__defaults__ is None
    assert str(inspect.signature(Tanh.backward)) == "(self, grad, state=None)"
    with pytest.raises(TypeError) as info:
        call(Tanh())
    assert str(info.value) == message


@pytest.mark.parametrize("nan", [False, True])
@pytest.mark.parametrize("x_shape", [(1, 4), (6, 4), (4,), (2, 3, 4)])
def test_linear_is_its_rendering_bit_for_bit(x_shape, nan):
    x = np.random.default_rng(2).normal(size=x_shape)
    bias = np.array([np.nan, -np.nan, 1.5]) if nan else np.zeros(3)
    if nan:
        x.flat[-1] = -np.nan  # a NaN in every output row, meeting the bias's
    results = []
    for module in (linear, interpreted.linear):
        np.random.seed(9)
        layer = module.Linear(4, 3)
        layer.b = bias
        out = layer(x)
        dx = layer.backward(np.ones_like(out))
        results.append([a.tobytes() for a in (out, dx, layer.W, layer.dW, layer.db)])
    assert results[0] == results[1]


@pytest.mark.parametrize("compiled, rendered", COLLABORATORS)
def test_collaborators_are_compiled_with_the_renderings_names(compiled, rendered):
    assert compiled.__file__.endswith(".so")
    assert compiled.__doc__ == rendered.__doc__
    for name in compiled.__all__:
        a, b = getattr(compiled, name), getattr(rendered, name)
        assert a.__doc__ == b.__doc__ and a.__qualname__ == b.__qualname__
        for method in ("__init__", "forward", "backward"):
            assert (inspect.signature(getattr(a, method))
                    == inspect.signature(getattr(b, method)))


@pytest.mark.parametrize("x_shape, out_features, bias_shape", [
    ((1, 4), 3, (3,)), ((1, 4), 3, (1, 1, 3)), ((3, 4), 1, (3,)), ((2, 4), 3, (1, 3)),
    ((1, 4), 1, (1,)),
])
def test_linear_bias_broadcasts_as_numpy_does(x_shape, out_features, bias_shape):
    x = np.random.default_rng(3).normal(size=x_shape)
    bias = np.arange(np.prod(bias_shape), dtype=float).reshape(bias_shape) - 0.5
    outs = []
    for module in (linear, interpreted.linear):
        layer = module.Linear(4, out_features)
        layer.W, layer.b = np.ones((out_features, 4)), bias
        outs.append(layer(x))
    assert outs[0].shape == outs[1].shape and outs[0].tobytes() == outs[1].tobytes()


@pytest.mark.parametrize("special", [None, np.nan, np.inf, -0.0])
@pytest.mark.parametrize("rows, width, out, transposed", [
    (1, 4, 3, False), (6, 4, 3, True), (5, 1, 7, False), (64, 64, 96, False),
    (3, 300, 200, True), (2, 1024, 1024, False),  # past the most products taken directly
])
def test_linear_matrix_products_match_the_rendering(rows, width, out, transposed, special):
    """`x @ W.T`, `g.T @ x` and `grad @ W` with operands in either order of
    memory, special values among them, under a raising error state."""
    rng = np.random.default_rng(width)
    x = rng.normal(size=(width, rows)).T if transposed else rng.normal(size=(rows, width))
    W = rng.normal(size=(out, width))
    if special is not None:
        x[0, 0] = W[-1, -1] = special
    results = []
    for module in (linear, interpreted.linear):
        layer = module.Linear(width, out)
        layer.W = W
        with np.errstate(all="raise"):
            results.append(outcome(lambda: np.concatenate(
                [layer(x).ravel(), layer.backward(np.ones((rows, out))).ravel(), layer.dW.ravel()])))
    assert results[0] == results[1]


@pytest.mark.parametrize("classes", [
    (ValueError, FloatingPointError), (ValueError,), ValueError, (FloatingPointError, 3), "text",
])
def test_except_clause_takes_what_python_takes(monkeypatch, classes):
    """The handler's classes are looked up when an exception arrives: a
    tuple matches by any member, and anything but exception classes is a
    TypeError, raised from the `except` line with the exception as context."""
    results = []
    for module in (activation, interpreted.activation):
        monkeypatch.setattr(module, "FloatingPointError", classes, raising=False)
        with np.errstate(under="raise"):
            results.append(outcome(lambda: module.Sigmoid().forward(np.array([-800.0]))))
    assert results[0] == results[1]


@pytest.mark.parametrize("layout", ["reversed rows", "reversed columns", "broadcast", "strided"])
def test_linear_products_of_unusual_strides_match_the_rendering(layout):
    rng = np.random.default_rng(8)
    base = rng.normal(size=(6, 10))
    x = {"reversed rows": base[::-1, :4], "reversed columns": base[:, 4:0:-1],
         "broadcast": np.broadcast_to(base[0, :4], (6, 4)), "strided": base[::2, ::2][:, :4]}[layout]
    W = rng.normal(size=(12, 8))[::-2, 1::2]  # (6, 4), neither order
    results = []
    for module in (linear, interpreted.linear):
        layer = module.Linear(4, 6)
        layer.W = W
        results.append(outcome(lambda: np.concatenate(
            [layer(x).ravel(), layer.backward(np.ones((x.shape[0], 6))).ravel(), layer.dW.ravel()])))
    assert results[0] == results[1] and results[0][0][0] == "returned"
