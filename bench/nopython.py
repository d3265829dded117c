"""The floor: the small steps as Numba nopython functions, one call a step.

Each function does its rendering's arithmetic (interpreted/quenlet.py,
interpreted/sorvane.py, interpreted/loss.py, with velmora's Sigmoid and
Tanh from interpreted/activation.py): the same operations in the same order,
allocating what the renderings allocate and adding into the gradient
accumulators in place, but with no interpreter between the statements. What
Numba lacks is written out: `np.heaviside` as a comparison, `np.max` along an
axis as a loop over the rows, and `keepdims` as a reshape.

Importing this module needs Numba, and SciPy for Numba's `np.dot` and `@`
(its BLAS); the benchmark skips this side when either is missing.
"""

from types import SimpleNamespace

import numpy as np
import scipy.linalg.cython_blas  # noqa: F401  (a missing SciPy skips this side here, not at compilation)
from numba import njit

GRU_PARAMETERS = ("Wrx", "Wzx", "Wnx", "Wrh", "Wzh", "Wnh", "brx", "bzx", "bnx", "brh", "bzh", "bnh")
RNN_PARAMETERS = ("W_ih", "W_hh", "b_ih", "b_hh")


@njit(cache=True)
def sigmoid(z):
    # velmora's Sigmoid: exp of -|z|, which never overflows, over 1 + itself,
    # with numerator 1 for z >= 0.
    e = np.exp(np.copysign(z, -1.0))
    state = np.maximum(e, np.where(z < 0.0, 0.0, 1.0))
    e += 1.0
    state /= e
    return state


@njit(cache=True)
def gru_step(x, hidden, delta,
             Wrx, Wzx, Wnx, Wrh, Wzh, Wnh, brx, bzx, bnx, brh, bzh, bnh,
             dWrx, dWzx, dWnx, dWrh, dWzh, dWnh, dbrx, dbzx, dbnx, dbrh, dbzh, dbnh):
    """GRUCell.forward(x, hidden) then GRUCell.backward(delta): returns
    (h_t, dx, dh_prev_t) and adds into the twelve gradients."""
    r = sigmoid(((np.dot(Wrx, x) + np.dot(Wrh, hidden)) + brh) + brx)
    z = sigmoid(((np.dot(Wzx, x) + np.dot(Wzh, hidden)) + bzh) + bzx)
    n = np.tanh((np.dot(Wnx, x) + r * (np.dot(Wnh, hidden) + bnh)) + bnx)
    h_t = (1 - z) * n + z * hidden

    dL_dz = delta * (hidden - n)
    dz = dL_dz * z * (1.0 - z)
    dL_dn = delta * (1 - z)
    dn = dL_dn * (1.0 - n**2)
    dL_dr = dn * (np.dot(Wnh, hidden) + bnh)
    dr = dL_dr * r * (1.0 - r)

    dWrx += np.outer(dr, x)
    dWzx += np.outer(dz, x)
    dWnx += np.outer(dn, x)
    dWrh += np.outer(dr, hidden)
    dWzh += np.outer(dz, hidden)
    dWnh += np.outer(dn * r, hidden)

    dbrx += dr
    dbzx += dz
    dbnx += dn
    dbrh += dr
    dbzh += dz
    dbnh += dn * r

    dx = np.dot(Wrx.T, dr) + np.dot(Wzx.T, dz) + np.dot(Wnx.T, dn)
    dh_prev_t = np.dot(Wrh.T, dr) + np.dot(Wzh.T, dz) + np.dot(Wnh.T, dn * r) + delta * z
    return h_t, dx, dh_prev_t


@njit(cache=True)
def rnn_step(x, h_prev_t, delta, W_ih, W_hh, b_ih, b_hh, dW_ih, dW_hh, db_ih, db_hh):
    """RNNCell.forward(x, h_prev_t) then RNNCell.backward(delta, h_t, x,
    h_prev_t): returns (h_t, dx, dh_prev_t) and adds into the four gradients."""
    h_t = np.tanh(W_ih @ x.T + b_ih[:, None] + W_hh @ h_prev_t.T + b_hh[:, None]).T

    batch_size = delta.shape[0]
    dz = delta * (1.0 - h_t**2)
    dW_ih += dz.T @ x / batch_size
    dW_hh += dz.T @ h_prev_t / batch_size
    db_ih += np.sum(dz, axis=0) / batch_size
    db_hh += np.sum(dz, axis=0) / batch_size
    dx = dz @ W_ih
    dh_prev_t = dz @ W_hh
    return h_t, dx, dh_prev_t


@njit(cache=True)
def loss_step(logits, labels):
    """SoftmaxCrossEntropy.forward(logits, labels) then backward(): returns
    (loss, gradient)."""
    batch_size = logits.shape[0]
    maxima = np.empty((batch_size, 1))
    for row in range(batch_size):
        maxima[row, 0] = np.max(logits[row])
    shift = logits - maxima
    exps = np.exp(shift)
    sums = exps.sum(axis=1).reshape((batch_size, 1))
    softmax = exps / sums
    loss = np.sum(np.multiply(labels, -(shift - np.log(sums))), axis=1)

    gradient = softmax - labels
    return loss, gradient


# ---------------------------------------------------------------- the benchmark's side
# Namespaces of this side's steps, each made from the one a case's set-up made
# for the interpreted side: the same inputs and parameters, gradients of its
# own from zero. `cell` holds those gradients under the cell's names, so that
# the case's result expression reads them as on the other sides.


def cell_side(step, parameters):
    def side(ns):
        cell = ns["cell"]
        gradients = SimpleNamespace(**{"d" + name: np.zeros_like(getattr(cell, name)) for name in parameters})
        arrays = (ns["x"], ns["h0"], ns["delta"], *(getattr(cell, name) for name in parameters),
                  *vars(gradients).values())
        return {"step": step, "arrays": arrays, "cell": gradients}

    return side


def loss_side(ns):
    return {"loss_step": loss_step, "scores": ns["scores"], "labels": ns["labels"]}


# step name -> (namespace maker, timed statement)
STEPS = {
    "gru": (cell_side(gru_step, GRU_PARAMETERS), "h1, dx, dh = step(*arrays)"),
    "rnn": (cell_side(rnn_step, RNN_PARAMETERS), "h1, dx, dh = step(*arrays)"),
    "loss": (loss_side, "loss, grad = loss_step(scores, labels)"),
}
