"""Training: one update of the model (backpropagation through a window,
gradient clipping and Adam), the held-out measurement, and the run that
makes them, whose whole state a checkpoint holds."""

import math
import time

import numpy as np

from models.lintaro import inference
from velmora.nn.linear import Linear
from velmora.nn.loss import SoftmaxCrossEntropy
from velmora.quenlet import GRUCell

from demo.modelfile import CHECKPOINT_ARRAYS, GRU_PARAMS, ModelFileError, predictor


# Windows of 50 characters carry the state's gradient twice as far back as 25
# did, and a default run of 22,000 of them, about 4 passes through the
# default text, ends within 0.07 nats per character of the count table in
# about 70 s of training on two idle cores.
STEPS = 22000
WINDOW = 50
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


class Model:
    """The GRU cell and its projection, trained with Adam.

    Every parameter, gradient and optimiser moment is a view into one flat
    array of its kind, so that zeroing, clipping and the Adam step are a few
    whole-array operations in place rather than several temporaries per
    parameter; the cell and the layer hold the views and add their gradients
    into them.
    """

    def __init__(self, vocab, hidden, b1=0.9, b2=0.999, eps=1e-8):
        self.cell = init_cell(vocab, hidden)
        self.proj = Linear(hidden, vocab)
        self.criterion = SoftmaxCrossEntropy()
        arrays = [getattr(self.cell, name) for name in GRU_PARAMS] + [self.proj.W, self.proj.b]
        self.weights = np.concatenate([a.ravel() for a in arrays])
        self.grads = np.zeros_like(self.weights)
        self.params = views(self.weights, arrays)
        self.cell.init_weights(*self.params[:-2])
        self.proj.W, self.proj.b = self.params[-2:]
        grads = views(self.grads, arrays)
        for name, g in zip(GRU_PARAMS, grads):
            setattr(self.cell, "d" + name, g)
        self.proj.dW, self.proj.db = grads[-2:]
        self.squared = np.empty_like(self.weights)
        self.squares = views(self.squared, arrays)
        self.b1, self.b2, self.eps = b1, b2, eps
        self.m = np.zeros_like(self.weights)
        self.v = np.zeros_like(self.weights)
        self.t = 0
        self.scratch = np.empty_like(self.weights), np.empty_like(self.weights)

    def predictor(self, weights):
        """A CharacterPredictor holding a copy of weights, a flat array laid out as self.weights."""
        params = views(weights, self.params)
        return predictor(params[:-2], *params[-2:])

    def update(self, xs, ys, h, lr, clip, mask=None):
        """One update on the window of one-hot rows xs with targets ys from the
        state h, at learning rate lr, the gradient's norm limited to clip,
        the states projected multiplied by mask (dropout) if given; returns
        (mean loss, last state)."""
        self.grads.fill(0.0)
        loss, h = train_window(self.cell, self.proj, self.criterion, xs, ys, h, mask)
        self.clip(clip)
        self.adam(lr)
        return loss, h

    def clip(self, limit):
        # Summed parameter by parameter, as separate arrays would be: the same
        # norm to the last bit (np.sum is this reduction behind its wrappers).
        np.multiply(self.grads, self.grads, out=self.squared)
        norm = math.sqrt(sum(float(np.add.reduce(s, axis=None)) for s in self.squares))
        if norm > limit:
            self.grads *= limit / norm

    def adam(self, lr):
        self.t += 1
        c1 = 1 - self.b1 ** self.t
        c2 = 1 - self.b2 ** self.t
        a, b = self.scratch
        # lr * (m / c1) / (sqrt(v / c2) + eps), operation by operation in place.
        self.m *= self.b1
        np.multiply(self.grads, 1 - self.b1, out=a)
        self.m += a
        self.v *= self.b2
        np.multiply(self.grads, 1 - self.b2, out=a)
        a *= self.grads
        self.v += a
        np.divide(self.m, c1, out=a)
        a *= lr
        np.divide(self.v, c2, out=b)
        np.sqrt(b, out=b)
        b += self.eps
        a /= b
        self.weights -= a


def views(flat, arrays):
    """Views into flat shaped as arrays, one after another."""
    out, start = [], 0
    for a in arrays:
        out.append(flat[start:start + a.size].reshape(a.shape))
        start += a.size
    return out


def train_window(cell, proj, criterion, xs, ys, h0, mask=None):
    """Forward over one window, backpropagate through it, return (mean loss,
    last state); the states are multiplied by mask, if given, on their way to
    the projection."""
    steps = len(xs)
    rows = list(xs)
    r_act, z_act, h_act = cell.r_act, cell.z_act, cell.h_act
    hs = [h0]
    kept = []
    for x in rows:
        hs.append(cell.forward(x, hs[-1]))
        kept.append((cell.r, cell.z, cell.n, r_act.state, z_act.state, h_act.state))

    # All steps project and score at once: Linear and the loss take batches.
    outputs = np.array(hs[1:])
    if mask is not None:
        outputs *= mask
    scores = proj.forward(outputs)
    loss = float(np.mean(criterion(scores, ys)))
    dh_out = proj.backward(criterion.backward() / steps)
    if mask is not None:
        dh_out *= mask

    # The cell only remembers its latest step: each step's inputs, gates and
    # the activations' outputs are put back as its forward left them, right
    # before its backward, instead of running that forward again.
    dh_next = np.zeros_like(h0)
    for t in reversed(range(steps)):
        cell.x, cell.hidden = rows[t], hs[t]
        cell.r, cell.z, cell.n, r_act.state, z_act.state, h_act.state = kept[t]
        _, dh_next = cell.backward(dh_out[t] + dh_next)
    return loss, hs[-1]


def corpus_loss(net, onehot, data):
    """Mean cross-entropy per character of the predictor over data, from a zero state."""
    scores = inference(net, onehot[data[:-1]])
    return float(np.mean(SoftmaxCrossEntropy()(scores, onehot[data[1:]])))


class Diverged(Exception):
    """The training or held-out loss is no longer a finite number."""


class Run:
    """A training run's whole state: the model with its optimiser's moments,
    where it is in the text (the position and the state carried from window to
    window), the losses so far, the best weights measured, and the generator
    the samples draw from.  A checkpoint holds exactly this, so a resumed run
    goes on as an uninterrupted one would, to the last bit."""

    def __init__(self, model, seed):
        self.model = model
        # One generator for the samples, one for dropout: sampling must not
        # change what training draws.
        self.rng = np.random.default_rng(seed)
        self.noise = np.random.default_rng([seed, 1])
        self.step = 0
        self.position = 0
        self.state = np.zeros(model.proj.W.shape[1])
        self.losses = []
        self.held_out = []  # (update, loss)
        self.best_step, self.best, self.best_weights = 0, math.inf, model.weights.copy()
        self.waited = 0
        # A running mean of the training loss, from the uniform guess's.
        self.running = math.log(model.proj.W.shape[0])
        self.elapsed = 0.0

    def checkpoint(self):
        """(arrays, numbers) as modelfile.CHECKPOINT_ARRAYS and CHECKPOINT_NUMBERS name them."""
        arrays = dict(zip(CHECKPOINT_ARRAYS, (
            self.model.weights, self.model.m, self.model.v, self.best_weights, self.state,
            np.array(self.losses), np.array(self.held_out).reshape(-1, 2))))
        numbers = {"adam_t": self.model.t, "step": self.step, "position": self.position,
                   "best_step": self.best_step, "best": self.best, "waited": self.waited,
                   "running": self.running, "elapsed": self.elapsed}
        return arrays, numbers

    def restore(self, checkpoint, path):
        """Take the state of a modelfile.Checkpoint read from path, whose
        vocabulary and hidden size the caller has checked."""
        a = checkpoint.arrays
        sizes = {"weights": self.model.weights.shape, "adam_m": self.model.weights.shape,
                 "adam_v": self.model.weights.shape, "best_weights": self.model.weights.shape,
                 "state": self.state.shape}
        for k, shape in sizes.items():
            if a[k].shape != shape:
                raise ModelFileError(f"{path}: {k} has {a[k].shape}, not {shape}")
        self.model.weights[...] = a["weights"]
        self.model.m[...] = a["adam_m"]
        self.model.v[...] = a["adam_v"]
        self.best_weights = a["best_weights"].copy()
        self.state = a["state"].copy()
        self.losses = a["losses"].tolist()
        self.held_out = [(int(step), loss) for step, loss in a["held_out"].reshape(-1, 2)]
        n = checkpoint.numbers
        self.model.t, self.step, self.position = n["adam_t"], n["step"], n["position"]
        self.best_step, self.best, self.waited = n["best_step"], n["best"], n["waited"]
        self.running, self.elapsed = n["running"], n["elapsed"]
        self.rng.bit_generator.state = checkpoint.rng_states["sample"]
        self.noise.bit_generator.state = checkpoint.rng_states["dropout"]

    def train(self, args, data, measure, eval_every, interrupts, bar, measured):
        """Update on the index array data, one window after another, until
        args.steps updates or args.patience measurements without a new best;
        measure(predictor) is the held-out loss, taken every eval_every
        updates and at the end, after which measured() is called (to write
        a checkpoint).  Raises Diverged, and Interrupted from interrupts, which
        stops the run between two updates or during a measurement."""
        onehot = np.eye(len(self.model.proj.b))
        start = time.perf_counter() - self.elapsed
        while True:
            if ((self.step % eval_every == 0 or self.step == args.steps)
                    and (not self.held_out or self.held_out[-1][0] != self.step)):
                self.note(measure(self.model.predictor(self.model.weights)))
                with interrupts.deferred():
                    measured()
                self.show(bar)
            if self.step >= args.steps or self.waited >= args.patience:
                break
            with interrupts.deferred():
                self.update(args, data, onehot)
                self.elapsed = time.perf_counter() - start
                bar.update()
            if self.step % 20 == 0:
                self.show(bar)
            if not math.isfinite(self.losses[-1]):
                raise Diverged(f"the training loss at update {self.step} is {self.losses[-1]}")

    def update(self, args, data, onehot):
        window = args.window
        if self.position + window + 1 > len(data):
            # A new pass through the training text starts from a clean state.
            self.position, self.state = 0, np.zeros_like(self.state)
        chars = data[self.position:self.position + window + 1]
        # A linearly shrinking step lets the early updates move fast and the
        # late ones settle instead of rattling around the minimum.
        lr = args.lr * (1 - 0.9 * self.step / args.steps)
        mask = None
        if args.dropout:
            # Scaled up where kept, so that the measured model needs no mask.
            mask = (self.noise.random((window, len(self.state))) >= args.dropout) \
                / (1 - args.dropout)
        loss, self.state = self.model.update(onehot[chars[:-1]], onehot[chars[1:]], self.state,
                                             lr, args.clip, mask)
        self.position += window
        self.step += 1
        self.losses.append(loss)
        self.running = 0.98 * self.running + 0.02 * loss

    def note(self, loss):
        """Take a held-out measurement of the current weights."""
        if not math.isfinite(loss):
            raise Diverged(f"the held-out loss at update {self.step} is {loss}")
        self.held_out.append((self.step, loss))
        if loss < self.best:
            self.best_step, self.best = self.step, loss
            self.best_weights = self.model.weights.copy()
            self.waited = 0
        else:
            self.waited += 1

    def show(self, bar):
        bar.set_postfix(loss=f"{self.running:.3f}", held_out=f"{self.held_out[-1][1]:.3f}",
                        refresh=False)

    def best_predictor(self):
        return self.model.predictor(self.best_weights)
