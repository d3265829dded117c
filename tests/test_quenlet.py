"""GRUCell of velmora.quenlet: parameters, forward step, backward step."""

import inspect
import sys
import tracemalloc

import numpy as np
import pytest

import interpreted.quenlet as interpreted
import velmora.quenlet as quenlet
from conftest import RecordingNumPy, last_entry, numeric_gradient, traced
from velmora.nn.activation import Sigmoid, Tanh
from velmora.quenlet import GRUCell

FILE = "velmora/quenlet.py"
D, H = 3, 5
PARAMS = ["Wrx", "Wzx", "Wnx", "Wrh", "Wzh", "Wnh", "brx", "bzx", "bnx", "brh", "bzh", "bnh"]
GRADS = ["d" + p for p in PARAMS]

FORWARD_DOC = (
    "GRU cell forward.\n\n        Input\n        -----\n        x: (input_dim)\n"
    "            observation at current time-step.\n\n        h_prev_t: (hidden_dim)\n"
    "            hidden-state at previous time-step.\n\n        Returns\n        -------\n"
    "        h_t: (hidden_dim)\n            hidden state at current time-step.\n\n        "
)
BACKWARD_DOC = (
    "GRU cell backward.\n\n"
    "        This must calculate the gradients wrt the parameters and return the\n"
    "        derivative wrt the inputs, xt and ht, to the cell.\n\n"
    "        Input\n        -----\n        delta: (hidden_dim)\n"
    "                summation of derivative wrt loss from next layer at\n"
    "                the same time-step and derivative wrt loss from same layer at\n"
    "                next time-step.\n\n"
    "        Returns\n        -------\n        dx: (1, input_dim)\n"
    "            derivative of the loss wrt the input x.\n\n"
    "        dh_prev_t: (1, hidden_dim)\n"
    "            derivative of the loss wrt the input hidden h.\n\n        "
)


@pytest.fixture
def rng():
    return np.random.default_rng(11)


def random_params(rng, scale=0.6, d=D, h=H):
    shapes = [(h, d)] * 3 + [(h, h)] * 3 + [(h,)] * 6
    return [rng.standard_normal(shape) * scale for shape in shapes]


@pytest.fixture
def cell(rng):
    cell = GRUCell(D, H)
    cell.init_weights(*random_params(rng))
    return cell


def reference_step(p, x, hidden, delta, grads):
    """The cell's NumPy statements, in its order, on fresh activation objects."""
    Wrx, Wzx, Wnx, Wrh, Wzh, Wnh, brx, bzx, bnx, brh, bzh, bnh = p
    r_act, z_act, h_act = Sigmoid(), Sigmoid(), Tanh()
    r = r_act.forward(((np.dot(Wrx, x) + np.dot(Wrh, hidden)) + brh) + brx)
    z = z_act.forward(((np.dot(Wzx, x) + np.dot(Wzh, hidden)) + bzh) + bzx)
    n = h_act.forward((np.dot(Wnx, x) + r * (np.dot(Wnh, hidden) + bnh)) + bnx)
    h_t = (1 - z) * n + z * hidden
    dz = z_act.backward(delta * (hidden - n))
    dn = h_act.backward(delta * (1 - z), state=n)
    dr = r_act.backward(dn * (np.dot(Wnh, hidden) + bnh))
    updates = [np.outer(dr, x), np.outer(dz, x), np.outer(dn, x), np.outer(dr, hidden),
               np.outer(dz, hidden), np.outer(dn * r, hidden), dr, dz, dn, dr, dz, dn * r]
    g = [a.copy() for a in grads]
    for total, update in zip(g, updates):
        total += update
    dx = (np.dot(Wrx.T, dr) + np.dot(Wzx.T, dz)) + np.dot(Wnx.T, dn)
    dh = ((np.dot(Wrh.T, dr) + np.dot(Wzh.T, dz)) + np.dot(Wnh.T, dn * r)) + delta * z
    return dict(r=r, z=z, n=n, h_t=h_t, grads=g, updates=updates, dx=dx, dh=dh)


def test_seeded_initialisation():
    np.random.seed(5)
    cell = GRUCell(np.int64(D), H)
    np.random.seed(5)
    expected = [np.random.randn(H, D) for _ in range(3)] + [np.random.randn(H, H) for _ in range(3)]
    expected += [np.random.randn(H) for _ in range(6)]
    for name, value in zip(PARAMS, expected):
        assert np.array_equal(getattr(cell, name), value), name
    for name, value in zip(GRADS, expected):
        grad = getattr(cell, name)
        assert grad.dtype == np.float64 and grad.shape == value.shape and not grad.any()
    assert type(cell.d) is np.int64 and cell.h == H
    assert cell.x_t == 0 and type(cell.x_t) is int
    assert type(cell.r_act) is Sigmoid and type(cell.z_act) is Sigmoid and cell.r_act is not cell.z_act
    assert type(cell.h_act) is Tanh
    for name in ["x", "hidden", "r", "z", "n"]:
        assert not hasattr(cell, name)


@pytest.mark.parametrize("d, h", [(D, H), (17, 40)])
def test_steps_are_bit_identical_to_the_same_numpy_statements(rng, d, h):
    cell = GRUCell(d, h)
    cell.init_weights(*random_params(rng, d=d, h=h))
    params = [getattr(cell, name) for name in PARAMS]
    # Accumulators that already hold something: backward must add in place.
    for name in GRADS:
        setattr(cell, name, rng.standard_normal(getattr(cell, name).shape))
    grads = [getattr(cell, name) for name in GRADS]
    x, hidden, delta = rng.standard_normal(d), rng.standard_normal(h), rng.standard_normal(h)
    expected = reference_step(params, x, hidden, delta, grads)

    assert np.array_equal(cell.forward(x, hidden), expected["h_t"])
    h_t = cell(x, hidden)
    assert np.array_equal(h_t, expected["h_t"]) and h_t.shape == (h,)
    assert cell.x is x and cell.hidden is hidden
    for name in ["r", "z", "n"]:
        assert np.array_equal(getattr(cell, name), expected[name])

    result = cell.backward(delta)
    assert type(result) is tuple and len(result) == 2
    dx, dh = result
    assert dx.shape == (d,) and dh.shape == (h,)
    assert np.array_equal(dx, expected["dx"]) and np.array_equal(dh, expected["dh"])
    for name, before, value in zip(GRADS, grads, expected["grads"]):
        assert getattr(cell, name) is before, name
        assert np.array_equal(before, value), name
    # Parameters and step state are untouched; init_weights kept the very objects.
    assert all(getattr(cell, name) is p for name, p in zip(PARAMS, params))
    assert cell.x is x and cell.hidden is hidden

    # Again for the same step: the same amounts are added once more.
    snapshot = [g.copy() for g in grads]
    cell.backward(delta)
    for name, start, update in zip(GRADS, snapshot, expected["updates"]):
        assert np.array_equal(getattr(cell, name), start + update), name


def test_attribute_and_numpy_accesses_follow_the_interpreter(monkeypatch, rng):
    x, hidden, delta = rng.standard_normal(D), rng.standard_normal(H), rng.standard_normal(H)
    runs = []
    for module in (quenlet, interpreted):
        log = []

        Traced = traced(module.GRUCell, log)

        monkeypatch.setattr(module, "np", RecordingNumPy(log))
        np.random.seed(8)
        cell = Traced(D, H)
        results = [cell(x, hidden), *cell.backward(delta)]
        runs.append((log, results, [getattr(cell, name) for name in PARAMS + GRADS]))
    (log, results, arrays), (python_log, python_results, python_arrays) = runs
    assert log == python_log
    assert all(np.array_equal(a, b) for a, b in zip(results + arrays, python_results + python_arrays))


class Recorder:
    """Wraps an activation object and logs each call made on it."""

    def __init__(self, name, inner, log):
        self.name, self.inner, self.log = name, inner, log

    def forward(self, *args, **kwargs):
        self.log.append((self.name, "forward", args, kwargs))
        return self.inner.forward(*args, **kwargs)

    def backward(self, *args, **kwargs):
        self.log.append((self.name, "backward", args, kwargs))
        return self.inner.backward(*args, **kwargs)


def test_activation_calls_and_their_order(cell, rng):
    log = []
    for name in ["r_act", "z_act", "h_act"]:
        setattr(cell, name, Recorder(name, getattr(cell, name), log))
    cell.forward(rng.standard_normal(D), rng.standard_normal(H))
    cell.backward(rng.standard_normal(H))
    assert [(who, what, len(args), list(kwargs)) for who, what, args, kwargs in log] == [
        ("r_act", "forward", 1, []),
        ("z_act", "forward", 1, []),
        ("h_act", "forward", 1, []),
        ("z_act", "backward", 1, []),
        ("h_act", "backward", 1, ["state"]),
        ("r_act", "backward", 1, []),
    ]
    assert log[4][3]["state"] is cell.n


def test_gradients_match_finite_differences_over_a_sequence(cell, rng):
    steps = 4
    xs = [rng.standard_normal(D) for _ in range(steps)]
    h0 = rng.standard_normal(H)
    upstream = [rng.standard_normal(H) for _ in range(steps)]  # dL/dh_t from the layer above

    def loss():
        h, total = h0, 0.0
        for x, w in zip(xs, upstream):
            h = cell.forward(x, h)
            total += float(w @ h)
        return total

    hs = [h0]
    for x in xs:
        hs.append(cell.forward(x, hs[-1]))
    dxs, dh = [None] * steps, np.zeros(H)
    for t in reversed(range(steps)):
        cell.forward(xs[t], hs[t])  # the cell only holds its last step
        dxs[t], dh = cell.backward(upstream[t] + dh)

    for name in PARAMS:
        np.testing.assert_allclose(getattr(cell, "d" + name), numeric_gradient(loss, getattr(cell, name)),
                                   rtol=1e-6, atol=1e-8, err_msg=name)
    for t in range(steps):
        np.testing.assert_allclose(dxs[t], numeric_gradient(loss, xs[t]), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(dh, numeric_gradient(loss, h0), rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("flags", [[], ["-O"]])
def test_column_input_with_assertions_on_and_off(python, flags):
    result = python(
        """
        import traceback
        import numpy as np
        from velmora.quenlet import GRUCell
        rng = np.random.default_rng(3)
        cell = GRUCell(3, 4)
        x, h = rng.standard_normal((3, 1)), rng.standard_normal(4)
        try:
            out = cell(x, h)
        except AssertionError as error:
            entry = traceback.extract_tb(error.__traceback__)[-1]
            print("AssertionError", error.args, entry.lineno, entry.name)
        else:
            from velmora.nn.activation import Sigmoid, Tanh
            c = cell
            r = Sigmoid().forward(((np.dot(c.Wrx, x) + np.dot(c.Wrh, h)) + c.brh) + c.brx)
            z = Sigmoid().forward(((np.dot(c.Wzx, x) + np.dot(c.Wzh, h)) + c.bzh) + c.bzx)
            n = Tanh().forward((np.dot(c.Wnx, x) + r * (np.dot(c.Wnh, h) + c.bnh)) + c.bnx)
            print("returned", out.shape, np.array_equal(out, (1 - z) * n + z * h))
        """,
        *flags,
    )
    assert result.returncode == 0, result.stderr
    expected = "returned (4, 4) True" if flags else "AssertionError () 98 velmora.quenlet.GRUCell.forward"
    assert result.stdout.strip() == expected


def test_delta_of_shape_1_h_keeps_the_weight_updates_made_before_failing(cell, rng):
    x, hidden = rng.standard_normal(D), rng.standard_normal(H)
    delta = rng.standard_normal((1, H))
    params = [getattr(cell, name) for name in PARAMS]
    expected = reference_step(params, x, hidden, delta[0], [getattr(cell, g) for g in GRADS])
    cell.forward(x, hidden)
    with pytest.raises(ValueError) as info:
        cell.backward(delta)
    assert last_entry(info) == (FILE, 160, "velmora.quenlet.GRUCell.backward")
    # np.outer flattens, so the six weight gradients are the one-dimensional ones.
    for name, value in zip(GRADS[:6], expected["grads"][:6]):
        assert np.array_equal(getattr(cell, name), value), name
    for name in GRADS[6:]:
        assert not getattr(cell, name).any(), name


def wider(name, rows=0, cols=0):
    def change(cell):
        shape = getattr(cell, name).shape
        setattr(cell, name, np.ones((shape[0] + rows, shape[1] + cols)))
    return change


def one_row_candidate(cell):
    cell.Wnh, cell.bnh = np.ones((1, H)), np.ones(1)  # lines 149 and 158 still work


@pytest.mark.parametrize(
    "call, error, message, line, method",
    [
        (lambda cell: GRUCell(D), TypeError,
         "__init__() takes exactly 3 positional arguments (2 given)", 8, "__init__"),
        (lambda cell: cell.init_weights(*range(11)), TypeError,
         "init_weights() takes exactly 13 positional arguments (12 given)", 53, "init_weights"),
        (lambda cell: cell(np.ones(D)), TypeError,
         "__call__() takes exactly 3 positional arguments (2 given)", 67, "__call__"),
        (lambda cell: cell.forward(np.ones(D), h=np.ones(H)), TypeError,
         "forward() got an unexpected keyword argument 'h'", 70, "forward"),
        (lambda cell: cell.backward(), TypeError,
         "backward() takes exactly 2 positional arguments (1 given)", 109, "backward"),
        (lambda cell: cell.forward(np.ones(D + 1), np.ones(H)), ValueError, None, 93, "forward"),
        (lambda cell: cell.forward(np.ones(D), list(np.ones(H))), AttributeError, None, 99, "forward"),
        (lambda cell: cell.backward(np.ones(H)), AttributeError, None, 141, "backward"),
    ],
)
def test_failure_lines(cell, call, error, message, line, method):
    with pytest.raises(error) as info:
        call(cell)
    assert message is None or str(info.value) == message
    assert last_entry(info) == (FILE, line, "velmora.quenlet.GRUCell." + method)


@pytest.mark.parametrize(
    "change, line",
    [
        (lambda cell: setattr(cell, "brh", np.ones((1, H))), 101),
        (lambda cell: setattr(cell, "bzh", np.ones((1, H))), 102),
        (lambda cell: setattr(cell, "bnh", np.ones((1, H))), 103),
    ],
)
def test_failing_assertions(cell, rng, change, line):
    change(cell)
    with pytest.raises(AssertionError) as info:
        cell.forward(rng.standard_normal(D), rng.standard_normal(H))
    assert info.value.args == ()
    assert last_entry(info) == (FILE, line, "velmora.quenlet.GRUCell.forward")


@pytest.mark.parametrize(
    "change, line",
    [
        (wider("Wzx", cols=1), 169),  # first + of dx
        (wider("Wnx", cols=1), 170),  # second + of dx
        (wider("Wnx", rows=1), 171),  # third product of dx
        (wider("Wzh", cols=1), 174),  # first + of dh_prev_t
        (one_row_candidate, 176),     # third product of dh_prev_t
    ],
)
def test_multi_line_sums_report_the_line_of_each_operation(cell, rng, change, line):
    cell.forward(rng.standard_normal(D), rng.standard_normal(H))
    change(cell)
    with pytest.raises(ValueError) as info:
        cell.backward(rng.standard_normal(H))
    assert last_entry(info) == (FILE, line, "velmora.quenlet.GRUCell.backward")


@pytest.mark.parametrize("missing, line, made", [("Sigmoid", 47, []), ("Tanh", 49, ["r_act", "z_act"])])
def test_missing_activation_fails_after_every_array_is_set(monkeypatch, missing, line, made):
    monkeypatch.delattr(quenlet, missing)
    cell = GRUCell.__new__(GRUCell)
    with pytest.raises(NameError, match=f"^name '{missing}' is not defined$") as info:
        cell.__init__(D, H)
    assert last_entry(info) == (FILE, line, "velmora.quenlet.GRUCell.__init__")
    assert all(hasattr(cell, name) for name in PARAMS + GRADS + made)
    assert not hasattr(cell, "h_act")


def test_forward_failure_keeps_the_new_inputs(cell):
    x, hidden = np.ones(D + 1), np.ones(H)
    with pytest.raises(ValueError):
        cell.forward(x, hidden)
    assert cell.x is x and cell.hidden is hidden and not hasattr(cell, "r")


def test_docstrings_and_signatures():
    assert GRUCell.__doc__ == "GRU Cell class."
    assert GRUCell.forward.__doc__ == FORWARD_DOC
    assert GRUCell.backward.__doc__ == BACKWARD_DOC
    for name in ["__init__", "init_weights", "__call__"]:
        assert getattr(GRUCell, name).__doc__ is None
    methods = ["__init__", "init_weights", "__call__", "forward", "backward"]
    assert [name for name in vars(GRUCell) if name in methods] == methods
    signatures = {name: list(inspect.signature(getattr(GRUCell, name)).parameters) for name in methods}
    assert signatures == {
        "__init__": ["self", "input_size", "hidden_size"],
        "init_weights": ["self"] + PARAMS,
        "__call__": ["self", "x", "h_prev_t"],
        "forward": ["self", "x", "h_prev_t"],
        "backward": ["self", "delta"],
    }


def test_keyword_arguments_bind_like_positional_ones(rng):
    params = random_params(rng)
    a, b = GRUCell(D, H), GRUCell(hidden_size=H, input_size=D)
    a.init_weights(*params)
    b.init_weights(**dict(zip(PARAMS, params)))
    x, h, delta = rng.standard_normal(D), rng.standard_normal(H), rng.standard_normal(H)
    assert np.array_equal(a(x, h), b(h_prev_t=h, x=x))
    for left, right in zip(a.backward(delta), b.backward(delta=delta)):
        assert np.array_equal(left, right)


def test_no_memory_growth_over_many_steps_and_failures(cell, rng):
    x, h, delta = rng.standard_normal(D), rng.standard_normal(H), rng.standard_normal(H)
    column = np.ones((D, 1))

    def work():
        cell.forward(x, h)
        cell.backward(delta)
        for bad in [lambda: cell.forward(column, h), lambda: cell.backward(np.ones((1, H)))]:
            try:
                bad()
            except (AssertionError, ValueError):
                pass

    work()
    counts = [sys.getrefcount(a) for a in (x, h, delta, column)]
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            work()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024
    assert [sys.getrefcount(a) for a in (x, h, delta, column)] == counts
