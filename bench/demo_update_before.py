"""The demo's update as it was at 27af98f, kept for comparison only: the
benchmark times it beside demo.training.Model.update on the same inputs and
checks that both give the same weights.  Each step's forward ran again right
before its backward, and Adam and the clipping made temporaries per
parameter."""

import math

import numpy as np

from demo.modelfile import GRU_PARAMS


def zero_grads(cell, proj):
    # Both classes only ever add into their accumulators; fresh arrays reset them.
    for name in GRU_PARAMS:
        setattr(cell, "d" + name, np.zeros_like(getattr(cell, name)))
    proj.dW = np.zeros_like(proj.W)
    proj.db = np.zeros_like(proj.b)


def params_and_grads(cell, proj):
    pairs = [(getattr(cell, n), getattr(cell, "d" + n)) for n in GRU_PARAMS]
    pairs += [(proj.W, proj.dW), (proj.b, proj.db)]
    return pairs


class Adam:
    """Adam on a fixed list of arrays, updated in place so every holder sees the change."""

    def __init__(self, params, lr, b1=0.9, b2=0.999, eps=1e-8):
        self.lr, self.b1, self.b2, self.eps = lr, b1, b2, eps
        self.m = [np.zeros_like(p) for p in params]
        self.v = [np.zeros_like(p) for p in params]
        self.t = 0

    def step(self, params, grads):
        self.t += 1
        c1 = 1 - self.b1 ** self.t
        c2 = 1 - self.b2 ** self.t
        for p, g, m, v in zip(params, grads, self.m, self.v):
            m *= self.b1
            m += (1 - self.b1) * g
            v *= self.b2
            v += (1 - self.b2) * g * g
            p -= self.lr * (m / c1) / (np.sqrt(v / c2) + self.eps)


def clip_global_norm(grads, limit):
    norm = math.sqrt(sum(float(np.sum(g * g)) for g in grads))
    if norm > limit:
        for g in grads:
            g *= limit / norm
    return norm


def train_window(cell, proj, criterion, xs, ys, h0):
    """Forward over one window, backpropagate through it, return (mean loss, last state)."""
    steps = len(xs)
    hs = [h0]
    for t in range(steps):
        hs.append(cell.forward(xs[t], hs[t]))

    # All steps project and score at once: Linear and the loss take batches.
    scores = proj.forward(np.array(hs[1:]))
    loss = float(np.mean(criterion(scores, ys)))
    dh_out = proj.backward(criterion.backward() / steps)

    # The cell only remembers its latest step, so each step is recomputed
    # right before its backward; the recomputation restores x, hidden, r, z, n
    # and the gate activations' saved outputs.
    dh_next = np.zeros_like(h0)
    for t in reversed(range(steps)):
        cell.forward(xs[t], hs[t])
        _, dh_next = cell.backward(dh_out[t] + dh_next)
    return loss, hs[-1]


def update(cell, proj, criterion, opt, xs, ys, h, lr, clip):
    """One update as the training loop at 27af98f made it; returns (loss, last state)."""
    zero_grads(cell, proj)
    loss, h = train_window(cell, proj, criterion, xs, ys, h)
    grads = [g for _, g in params_and_grads(cell, proj)]
    clip_global_norm(grads, clip)
    opt.lr = lr
    opt.step([p for p, _ in params_and_grads(cell, proj)], grads)
    return loss, h
