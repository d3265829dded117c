"""One update of the model: backpropagation through a window, gradient
clipping and Adam, and the held-out measurement."""

import math

import numpy as np

from models.lintaro import inference
from velmora.nn.loss import SoftmaxCrossEntropy
from velmora.quenlet import GRUCell

from demo.modelfile import GRU_PARAMS


# Under a minute and a half of training on two cores, even shared with other work.
STEPS = 10000
# Each measurement of the default held-out text takes about a second.
EVAL_EVERY = 1000


def init_cell(vocab, hidden):
    """A GRUCell with its own draws rescaled to a trainable range.

    The cell draws unscaled standard normals; with H hidden units the
    hidden-side sums then have a spread of about sqrt(H) and the gates start
    saturated, so the hidden-side weights are divided by sqrt(H) and the
    biases start at zero.  Input rows are one-hot, so each input-side sum
    picks a single weight and needs only a mild damping.
    """
    cell = GRUCell(vocab, hidden)
    scaled = []
    for name in GRU_PARAMS:
        w = getattr(cell, name)
        if name.startswith("b"):
            w = np.zeros_like(w)
        elif name.endswith("h"):
            w = w / np.sqrt(hidden)
        else:
            w = w * 0.5
        scaled.append(w)
    cell.init_weights(*scaled)
    return cell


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


def corpus_loss(net, onehot, data):
    """Mean cross-entropy per character of the predictor over data, from a zero state."""
    scores = inference(net, onehot[data[:-1]])
    return float(np.mean(SoftmaxCrossEntropy()(scores, onehot[data[1:]])))
