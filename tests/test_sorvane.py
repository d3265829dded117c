"""velmora.sorvane.RNNCell, checked against finite differences, explicit random
draws and the interpreted rendering in interpreted/sorvane.py, which runs the
same statements on the same lines."""

import ast
import inspect
import sys
import tracemalloc
from types import SimpleNamespace

import numpy as np
import pytest

import velmora.sorvane as sorvane
from conftest import entries, last_entry, numeric_gradient, same_class
from interpreted import sorvane as interpreted
from velmora.nn import activation
from velmora.sorvane import RNNCell

FILE = "velmora/sorvane.py"
D, H, B = 3, 5, 4
METHODS = ["__init__", "init_weights", "zero_grad", "__call__", "forward", "backward"]


def qualified(method):
    return "velmora.sorvane.RNNCell." + method


def same(a, b):
    """Bit for bit the same value: arrays by dtype, shape and bytes, objects by their attributes."""
    if not same_class(a, b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if hasattr(a, "__dict__") and not isinstance(a, type):
        return same(vars(a), vars(b))
    return a is b or a == b


@pytest.fixture
def arrays():
    rng = np.random.default_rng(11)
    return SimpleNamespace(
        x=rng.standard_normal((B, D)),
        h=rng.standard_normal((B, H)),
        delta=rng.standard_normal((B, H)),
        h_t=np.tanh(rng.standard_normal((B, H))),
    )


@pytest.fixture
def pair():
    """A compiled cell and an interpreted one with the same parameters."""
    np.random.seed(5)
    compiled = RNNCell(D, H)
    np.random.seed(5)
    return compiled, interpreted.RNNCell(D, H)


def test_module_and_class():
    assert sorvane.np is np
    assert sorvane.Tanh is activation.Tanh and sorvane.Sigmoid is activation.Sigmoid
    own = [k for k in vars(sorvane) if not k.startswith("__")]
    assert own == ["np", *activation.__all__, "RNNCell"]
    assert RNNCell.__bases__ == (object,)
    assert (RNNCell.__doc__, RNNCell.__module__, RNNCell.__qualname__) == (
        "RNN Cell class.", "velmora.sorvane", "RNNCell")
    assert [k for k, v in vars(RNNCell).items() if callable(v)] == METHODS


@pytest.mark.parametrize(
    "method, line, varnames",
    [
        ("__init__", 8, ("self", "input_size", "hidden_size", "h", "d")),
        ("init_weights", 33, ("self", "W_ih", "W_hh", "b_ih", "b_hh")),
        ("zero_grad", 39, ("self", "d", "h")),
        ("__call__", 47, ("self", "x", "h_prev_t")),
        ("forward", 50, ("self", "x", "h_prev_t", "h_t")),
        ("backward", 75, ("self", "delta", "h_t", "h_prev_l", "h_prev_t",
                          "batch_size", "dz", "dx", "dh_prev_t")),
    ],
)
def test_method_code(method, line, varnames):
    f = vars(RNNCell)[method]
    code = f.__code__
    assert f.__qualname__ == "RNNCell." + method
    assert (code.co_filename, code.co_firstlineno, code.co_name) == (FILE, line, method)
    assert code.co_varnames == varnames
    assert code.co_argcount == len(inspect.signature(getattr(interpreted.RNNCell, method)).parameters)
    assert code.co_firstlineno == getattr(interpreted.RNNCell, method).__code__.co_firstlineno


FORWARD_DOC = "\n".join([
    "",
    "        RNN Cell forward (single time step).",
    "        -----",
    "        Input (see writeup for explanation)",
    "        x: (batch_size, input_size)",
    "            input at the current time step",
    "",
    "        h_prev_t: (batch_size, hidden_size)",
    "            hidden state at the previous time step and current layer",
    "        -----",
    "        Returns",
    "        h_t: (batch_size, hidden_size)",
    "            hidden state at the current time step and current layer",
    "        ",
])

BACKWARD_DOC = "\n".join([
    "",
    "        RNN Cell backward (single time step).",
    "",
    "        -----",
    "        Input (see writeup for explanation)",
    "        ",
    "        delta: (batch_size, hidden_size)",
    "                Gradient w.r.t the current hidden layer",
    "",
    "        h_t: (batch_size, hidden_size)",
    "            Hidden state of the current time step and the current layer",
    "",
    "        h_prev_l: (batch_size, input_size)",
    "                    Hidden state at the current time step and previous layer",
    "",
    "        h_prev_t: (batch_size, hidden_size)",
    "                    Hidden state at previous time step and current layer",
    "",
    "        ------",
    "        Returns",
    "",
    "        dx: (batch_size, input_size)",
    "            Derivative w.r.t.  the current time step and previous layer",
    "",
    "        dh_prev_t: (batch_size, hidden_size)",
    "            Derivative w.r.t.  the previous time step and current layer",
    "",
    "        ",
])


def test_docstrings():
    assert (len(FORWARD_DOC), len(BACKWARD_DOC)) == (442, 832)
    assert RNNCell.forward.__doc__ == FORWARD_DOC
    assert RNNCell.backward.__doc__ == BACKWARD_DOC
    assert [vars(RNNCell)[m].__doc__ for m in METHODS[:4]] == [None] * 4


@pytest.mark.parametrize("d, h", [(3, 5), (1, 1), (4, 2)])
def test_seeded_parameters_are_the_randn_sequence(d, h):
    d_size, h_size = np.int64(d), np.int64(h)  # kept as given, not converted
    np.random.seed(42)
    cell = RNNCell(d_size, h_size)
    np.random.seed(42)
    expected = [np.random.randn(h, d), np.random.randn(h, h), np.random.randn(h), np.random.randn(h)]
    assert cell.input_size is d_size and cell.hidden_size is h_size
    assert type(cell.activation) is activation.Tanh
    assert same([cell.W_ih, cell.W_hh, cell.b_ih, cell.b_hh], expected)
    assert same([cell.dW_ih, cell.dW_hh, cell.db_ih, cell.db_hh],
                [np.zeros((h, d)), np.zeros((h, h)), np.zeros(h), np.zeros(h)])
    assert not hasattr(cell, "x")


@pytest.mark.parametrize(
    "rows, dtype", [(4, np.float64), (1, np.float64), (3, np.float32), (2, np.int64), (0, np.float64)]
)
def test_forward_is_bit_identical_to_interpreted(pair, rows, dtype):
    compiled, reference = pair
    rng = np.random.default_rng(rows)
    x = (rng.standard_normal((rows, D)) * 3).astype(dtype)
    h = (rng.standard_normal((rows, H)) * 3).astype(dtype)
    out = compiled.forward(x, h)
    assert same(out, reference.forward(x, h))
    assert out.shape == (rows, H) and compiled.x is x
    assert same(vars(compiled), vars(reference))
    assert same(compiled(x, h), out)


def test_backward_accumulates_bit_identically(pair, arrays):
    compiled, reference = pair
    rng = np.random.default_rng(3)
    accumulators = [compiled.dW_ih, compiled.dW_hh, compiled.db_ih, compiled.db_hh]
    for rows in (4, 1, 7):
        x, h, delta = (rng.standard_normal((rows, n)) for n in (D, H, H))
        h_t = compiled(x, h)
        assert same(reference(x, h), h_t)
        assert same(compiled.backward(delta, h_t, x, h), reference.backward(delta, h_t, x, h))
        assert same(vars(compiled), vars(reference))
    # Added in place: the arrays made by the constructor are still the attributes.
    assert all(a is b for a, b in zip(accumulators, [compiled.dW_ih, compiled.dW_hh,
                                                    compiled.db_ih, compiled.db_hh]))
    by_keyword = RNNCell.backward(self=compiled, h_prev_t=arrays.h, delta=arrays.delta,
                                  h_prev_l=arrays.x, h_t=arrays.h_t)
    assert same(by_keyword, reference.backward(arrays.delta, arrays.h_t, arrays.x, arrays.h))
    compiled.zero_grad()
    reference.zero_grad()
    assert same(vars(compiled), vars(reference))


class Recorder:
    """Stands in for the np global: logs each attribute path and call, then lets NumPy do the work."""

    def __init__(self, target, log, path="np"):
        self._target, self._log, self._path = target, log, path

    def __getattr__(self, name):
        value = getattr(self._target, name)
        path = f"{self._path}.{name}"
        self._log.append(path)
        return Recorder(value, self._log, path) if callable(value) or name == "random" else value

    def __call__(self, *args, **kwargs):
        self._log.append((self._path, [a.shape if isinstance(a, np.ndarray) else a for a in args], kwargs))
        return self._target(*args, **kwargs)


def test_numpy_is_used_through_the_global_in_the_same_order(monkeypatch, arrays):
    logs = []
    for module in (sorvane, interpreted):
        log = []
        monkeypatch.setattr(module, "np", Recorder(np, log))
        np.random.seed(1)
        cell = module.RNNCell(D, H)
        cell.backward(arrays.delta, cell(arrays.x, arrays.h), arrays.x, arrays.h)
        cell.zero_grad()
        logs.append(log)
    assert logs[0] == logs[1]
    assert [e for e in logs[0] if isinstance(e, str)].count("np.sum") == 2


@pytest.mark.parametrize("rows", [1, 4])
@pytest.mark.parametrize("target", ["W_ih", "W_hh", "b_ih", "b_hh", "x", "h_prev_t"])
def test_gradients_match_finite_differences(rows, target):
    rng = np.random.default_rng(rows)
    np.random.seed(rows)
    cell = RNNCell(D, H)
    x, h, delta = (rng.standard_normal((rows, n)) for n in (D, H, H))
    dx, dh_prev_t = cell.backward(delta, cell.forward(x, h), x, h)

    def loss():
        return np.sum(delta * cell.forward(x, h))

    if target == "x":
        np.testing.assert_allclose(dx, numeric_gradient(loss, x), rtol=1e-6, atol=1e-9)
    elif target == "h_prev_t":
        np.testing.assert_allclose(dh_prev_t, numeric_gradient(loss, h), rtol=1e-6, atol=1e-9)
    else:  # parameter gradients are the batch mean
        numeric = numeric_gradient(loss, getattr(cell, target)) / rows
        np.testing.assert_allclose(getattr(cell, "d" + target), numeric, rtol=1e-6, atol=1e-9)


def test_accumulation_and_zero_grad(arrays):
    cell = RNNCell(D, H)
    names = ["dW_ih", "dW_hh", "db_ih", "db_hh"]
    cell.backward(arrays.delta, arrays.h_t, arrays.x, arrays.h)
    once = [getattr(cell, n).copy() for n in names]
    assert np.array_equal(cell.db_ih, cell.db_hh) and np.any(once[0])
    cell.backward(arrays.delta, arrays.h_t, arrays.x, arrays.h)
    assert same([getattr(cell, n) for n in names], [2 * a for a in once])

    old = cell.dW_ih
    cell.hidden_size = 2  # zero_grad takes the sizes the object holds now
    cell.zero_grad()
    assert cell.dW_ih is not old and same(old, 2 * once[0])
    assert same([getattr(cell, n) for n in names],
                [np.zeros((2, D)), np.zeros((2, 2)), np.zeros(2), np.zeros(2)])


def test_init_weights_stores_the_objects():
    cell = RNNCell(D, H)
    grads = [cell.dW_ih, cell.dW_hh, cell.db_ih, cell.db_hh]
    weights = [np.ones((1, 1)), "not checked", None, [1, 2]]
    assert cell.init_weights(*weights) is None
    assert all(a is b for a, b in zip([cell.W_ih, cell.W_hh, cell.b_ih, cell.b_hh], weights))
    assert all(a is b for a, b in zip([cell.dW_ih, cell.dW_hh, cell.db_ih, cell.db_hh], grads))


def test_call_looks_forward_up_on_the_object(arrays):
    class Doubled(RNNCell):
        def forward(self, x, h_prev_t):
            return 2 * super().forward(x, h_prev_t)

    cell = Doubled(D, H)
    assert same(cell(arrays.x, arrays.h), 2 * RNNCell.forward(cell, arrays.x, arrays.h))
    cell.forward = lambda *args: args
    assert cell(x=arrays.x, h_prev_t=arrays.h) == (arrays.x, arrays.h)


@pytest.mark.parametrize(
    "call, message, method",
    [
        (lambda c, a: RNNCell(D), "__init__() takes exactly 3 positional arguments (2 given)", "__init__"),
        (lambda c, a: RNNCell(D, H, activation.Tanh()),
         "__init__() takes exactly 3 positional arguments (4 given)", "__init__"),
        (lambda c, a: RNNCell(D, hidden_size=H, input_size=D),
         "__init__() got multiple values for keyword argument 'input_size'", "__init__"),
        (lambda c, a: c.init_weights(1, 2, 3),
         "init_weights() takes exactly 5 positional arguments (4 given)", "init_weights"),
        (lambda c, a: c.init_weights(1, 2, 3, b_h=4),
         "init_weights() got an unexpected keyword argument 'b_h'", "init_weights"),
        (lambda c, a: c.zero_grad(1), "zero_grad() takes exactly 1 positional argument (2 given)", "zero_grad"),
        (lambda c, a: c(a.x), "__call__() takes exactly 3 positional arguments (2 given)", "__call__"),
        (lambda c, a: c.forward(a.x, h_prev=a.h), "forward() got an unexpected keyword argument 'h_prev'", "forward"),
        (lambda c, a: c.backward(a.delta, a.h_t, a.x, a.h, a.h),
         "backward() takes exactly 5 positional arguments (6 given)", "backward"),
        (lambda c, a: c.backward(a.delta, a.h_t, h_prev_t=a.h),
         "backward() takes exactly 5 positional arguments (3 given)", "backward"),
    ],
)
def test_binding_errors(arrays, call, message, method):
    cell = RNNCell(D, H)
    with pytest.raises(TypeError) as info:
        call(cell, arrays)
    assert str(info.value) == message
    assert last_entry(info) == (FILE, vars(RNNCell)[method].__code__.co_firstlineno, qualified(method))


def setting(name, value):
    return lambda c: setattr(c, name, value() if callable(value) else value)


def wide(rows, columns):
    return lambda: np.ones((rows, columns))


@pytest.mark.parametrize(
    "setup, call, lines",
    [
        (None, lambda c, a: c.forward(np.ones((B, D + 1)), a.h), [(69, "forward")]),
        (None, lambda c, a: c.forward(a.x, np.ones((B, H + 1))), [(69, "forward")]),
        (None, lambda c, a: c.forward(a.x.tolist(), a.h), [(69, "forward")]),
        (setting("b_hh", wide(1, H + 1)), lambda c, a: c.forward(a.x, a.h), [(69, "forward")]),
        (setting("activation", None), lambda c, a: c.forward(a.x, a.h), [(69, "forward")]),
        (None, lambda c, a: c(np.ones((B, D + 1)), a.h), [(48, "__call__"), (69, "forward")]),
        (None, lambda c, a: type(c).__init__(c, D, "5"), [(21, "__init__")]),
        (None, lambda c, a: type(c).__init__(c, D, -1), [(21, "__init__")]),
        (lambda c: delattr(c, "input_size"), lambda c, a: c.zero_grad(), [(40, "zero_grad")]),
        (setting("hidden_size", -1), lambda c, a: c.zero_grad(), [(42, "zero_grad")]),
        (None, lambda c, a: c.backward(a.delta.tolist(), a.h_t, a.x, a.h), [(104, "backward")]),
        (None, lambda c, a: c.backward(a.delta, np.ones((B, H + 1)), a.x, a.h), [(108, "backward")]),
        (None, lambda c, a: c.backward(a.delta, a.h_t, np.ones((B + 1, D)), a.h), [(111, "backward")]),
        (setting("dW_ih", lambda: np.zeros((H, D), dtype=np.int64)),
         lambda c, a: c.backward(a.delta, a.h_t, a.x, a.h), [(111, "backward")]),
        (None, lambda c, a: c.backward(a.delta, a.h_t, a.x, np.ones((B + 1, H))), [(112, "backward")]),
        (setting("db_ih", wide(1, H + 1)), lambda c, a: c.backward(a.delta, a.h_t, a.x, a.h), [(113, "backward")]),
        (setting("db_hh", wide(1, H + 1)), lambda c, a: c.backward(a.delta, a.h_t, a.x, a.h), [(114, "backward")]),
        (setting("W_ih", wide(H + 1, D)), lambda c, a: c.backward(a.delta, a.h_t, a.x, a.h), [(117, "backward")]),
        (setting("W_hh", wide(H + 1, H)), lambda c, a: c.backward(a.delta, a.h_t, a.x, a.h), [(118, "backward")]),
    ],
)
def test_failures_match_interpreted(pair, arrays, setup, call, lines):
    """Same exception, same lines, and the same attributes left behind: nothing is rolled back."""
    infos = []
    for cell in pair:
        if setup:
            setup(cell)
        np.random.seed(0)
        with pytest.raises(Exception) as info:
            call(cell, arrays)
        infos.append(info)
    compiled, reference = infos
    assert (compiled.type, str(compiled.value)) == (reference.type, str(reference.value))
    assert [(line, name) for f, line, name in entries(compiled) if f == FILE] == [
        (line, qualified(method)) for line, method in lines]
    assert [line for f, line, _ in entries(reference) if f == interpreted.__file__] == [
        line for line, _ in lines]
    assert same(*map(vars, pair))


def test_failure_keeps_earlier_assignments(arrays):
    cell = RNNCell(D, H)
    with pytest.raises(ValueError):
        cell.forward(arrays.x, np.ones((B, H + 1)))
    assert cell.x is arrays.x

    cell.db_ih = np.zeros(H + 1)
    with pytest.raises(ValueError) as info:
        cell.backward(arrays.delta, arrays.h_t, arrays.x, arrays.h)
    assert last_entry(info) == (FILE, 113, qualified("backward"))
    dz = activation.Tanh().backward(arrays.delta, arrays.h_t)
    assert same(cell.dW_ih, 0 + dz.T @ arrays.x / B) and same(cell.dW_hh, 0 + dz.T @ arrays.h / B)
    assert same(cell.db_hh, np.zeros(H))


def test_no_leaks_over_repeated_calls(arrays):
    # Sizes that are not immortal small ints, so that their counts show leaks too.
    cell = RNNCell(np.int64(D), np.int64(H))

    def failing(c, a):
        yield lambda: c.forward(np.ones((B, D + 1)), a.h)
        yield lambda: c.backward(a.delta, a.h_t, a.x, np.ones((B + 1, H)))
        yield lambda: c.zero_grad(a.x)
        yield lambda: RNNCell(D, "5")

    def run():
        h_t = cell(arrays.x, arrays.h)
        cell.backward(arrays.delta, h_t, arrays.x, arrays.h)
        cell.init_weights(cell.W_ih, cell.W_hh, cell.b_ih, cell.b_hh)
        cell.zero_grad()
        RNNCell(D, H)
        for each in failing(cell, arrays):
            try:
                each()
            except (TypeError, ValueError):
                pass

    for _ in range(20):  # caches: traceback code objects, NumPy's own
        run()
    watched = [arrays.x, arrays.h, arrays.delta, cell, cell.input_size, cell.hidden_size, cell.W_ih,
               cell.W_hh, cell.b_ih, cell.b_hh, cell.activation, RNNCell, np]
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(500):
            run()
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert growth < 8000


ACTIVATION_STAND_IN = """
import sys, types
import numpy as np

calls = []

class Tanh:
    def __init__(self, *args, **kwargs):
        calls.append(("Tanh", args, kwargs))
        self.drawn = np.random.randn()

    def forward(self, *args, **kwargs):
        calls.append(("forward", args, kwargs))
        return np.tanh(args[0])

    def backward(self, *args, **kwargs):
        calls.append(("backward", args, kwargs))
        return args[0] * (1.0 - args[1] ** 2)

stand_in = types.ModuleType("velmora.nn.activation")
stand_in.Tanh = Tanh
stand_in.extra = "public"
stand_in._private = "private"
sys.modules["velmora.nn.activation"] = stand_in
"""


def test_activation_contract(python):
    result = python(ACTIVATION_STAND_IN + """
from velmora import sorvane

np.random.seed(3)
cell = sorvane.RNNCell(2, 3)
np.random.seed(3)
draws = [np.random.randn(), np.random.randn(3, 2), np.random.randn(3, 3), np.random.randn(3), np.random.randn(3)]
rng = np.random.default_rng(0)
x, h, delta = rng.standard_normal((4, 2)), rng.standard_normal((4, 3)), rng.standard_normal((4, 3))
h_t = cell.forward(x, h)
pre = cell.W_ih @ x.T + cell.b_ih[:, None] + cell.W_hh @ h.T + cell.b_hh[:, None]
cell.backward(delta, h_t, x, h)
(k0, a0, kw0), (k1, a1, kw1), (k2, a2, kw2) = calls
print(repr({
    "exports": (sorvane.Tanh is Tanh, sorvane.extra, hasattr(sorvane, "_private")),
    "construct": (k0, a0, kw0),
    "draws": (cell.activation.drawn == draws[0],
              all(np.array_equal(getattr(cell, n), d) for n, d in zip(["W_ih", "W_hh", "b_ih", "b_hh"], draws[1:]))),
    "forward": (k1, len(a1), kw1, a1[0].shape, np.array_equal(a1[0], pre), np.array_equal(h_t, np.tanh(pre).T)),
    "backward": (k2, len(a2), kw2, a2[0] is delta, a2[1] is h_t),
}))
""")
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout) == {
        "exports": (True, "public", False),
        "construct": ("Tanh", (), {}),
        "draws": (True, True),  # the activation draws first
        "forward": ("forward", 1, {}, (3, 4), True, True),  # hidden-major pre-activation
        "backward": ("backward", 2, {}, True, True),  # delta, h_t positionally
    }


def test_missing_tanh_fails_at_construction(python):
    result = python(ACTIVATION_STAND_IN + """
import builtins, traceback
stand_in.Sigmoid = object
stand_in.__all__ = ["Sigmoid"]
from velmora import sorvane

cell = sorvane.RNNCell.__new__(sorvane.RNNCell)
try:
    cell.__init__(3, 4)
except NameError as error:
    entry = traceback.extract_tb(error.__traceback__)[-1]
    failure = (str(error), (entry.filename, entry.lineno, entry.name), vars(cell))
builtins.Tanh = Tanh  # looked up at each use, the builtins after the globals
print(repr((hasattr(sorvane, "Tanh"), sorvane.Sigmoid is object, failure, type(sorvane.RNNCell(3, 4).activation) is Tanh)))
""")
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout) == (
        False,
        True,
        ("name 'Tanh' is not defined", (FILE, 14, qualified("__init__")), {"input_size": 3, "hidden_size": 4}),
        True,
    )


@pytest.mark.parametrize("blocked, line", [("numpy", 1), ("velmora.nn.activation", 2)])
def test_failed_import_reports_the_statement(python, blocked, line):
    result = python(f"""
import sys, traceback
sys.modules[{blocked!r}] = None
try:
    import velmora.sorvane
except ModuleNotFoundError as error:
    failure = (str(error), [(e.filename, e.lineno, e.name) for e in traceback.extract_tb(error.__traceback__)
                            if e.filename == {FILE!r}], "velmora.sorvane" in sys.modules)
del sys.modules[{blocked!r}]
import velmora.sorvane
print(repr((failure, velmora.sorvane.RNNCell.__name__)))
""")
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout) == (
        (f"import of {blocked} halted; None in sys.modules", [(FILE, line, "init velmora.sorvane")], False),
        "RNNCell",
    )
