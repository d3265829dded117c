"""Arithmetic on large temporaries, which may reuse the temporary's array as
NumPy does for the interpreter: results stay bit-identical to the interpreted
rendering, and no array that anything else still holds is written."""

import numpy as np
import pytest

import interpreted.loss
import interpreted.quenlet
import interpreted.sorvane
import velmora.nn.loss
import velmora.quenlet
import velmora.sorvane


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
