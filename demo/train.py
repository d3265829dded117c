"""Train a character-level GRU on a small corpus and sample from it.

The training loop drives ``velmora.quenlet.GRUCell`` step by step with
backpropagation through time, scores the hidden states through a
``velmora.nn.linear.Linear`` projection and ``velmora.nn.loss.SoftmaxCrossEntropy``,
and updates the weights with Adam.  Before and after training the weights are
loaded into a ``models.lintaro.CharacterPredictor`` and text is sampled from
the scores that ``models.lintaro.inference`` produces, so the effect of
training can be read off directly.

    python demo/train.py [--steps N] [--hidden H] [--seed S] [--output loss.png]
"""

import argparse
import math
import os
import sys
import time

import numpy as np

import matplotlib

matplotlib.use("Agg")  # files only: no display is needed or assumed
import matplotlib.pyplot as plt  # noqa: E402
from tqdm import tqdm  # noqa: E402

from models.lintaro import CharacterPredictor, inference  # noqa: E402
from velmora.nn.linear import Linear  # noqa: E402
from velmora.nn.loss import SoftmaxCrossEntropy  # noqa: E402
from velmora.quenlet import GRUCell  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# The order GRUCell.init_weights and CharacterPredictor.init_rnn_weights take.
GRU_PARAMS = ("Wrx", "Wzx", "Wnx", "Wrh", "Wzh", "Wnh",
              "brx", "bzx", "bnx", "brh", "bzh", "bnh")


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--steps", type=int, default=12000,
                   help="optimiser updates, one per window (default 12000)")
    p.add_argument("--window", type=int, default=25,
                   help="time steps per backpropagation window (default 25)")
    p.add_argument("--hidden", type=int, default=64, help="GRU hidden size (default 64)")
    p.add_argument("--lr", type=float, default=0.01,
                   help="initial Adam learning rate, shrinking linearly to a tenth (default 0.01)")
    p.add_argument("--clip", type=float, default=5.0,
                   help="global gradient-norm limit (default 5)")
    p.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    p.add_argument("--corpus", default=os.path.join(HERE, "corpus.txt"),
                   help="plain-text training corpus (default: corpus.txt beside this script)")
    p.add_argument("--output", default=os.path.join("out", "loss.png"),
                   help="where to write the loss-curve PNG (default out/loss.png)")
    p.add_argument("--prompt", default="The ", help="text the samples start from")
    p.add_argument("--sample-length", type=int, default=200,
                   help="characters generated per sample (default 200)")
    p.add_argument("--temperature", type=float, default=0.6,
                   help="sampling temperature; lower is more conservative (default 0.6)")
    return p.parse_args(argv)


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


def predictor_from(cell, proj, vocab, hidden):
    """A CharacterPredictor holding copies of the current weights."""
    net = CharacterPredictor(vocab, hidden, vocab)
    net.init_rnn_weights(*[getattr(cell, n).copy() for n in GRU_PARAMS])
    net.projection.W = proj.W.copy()
    net.projection.b = proj.b.copy()
    return net


def sample(net, onehot, chars, index, prompt, length, temperature, rng):
    """Generate text by scoring everything so far and drawing the next character.

    ``inference`` runs a whole sequence from a zero state and keeps nothing,
    so each draw feeds the prompt plus the characters drawn so far back in;
    the cost grows with the square of the length, which is harmless at a few
    hundred characters.
    """
    text = prompt
    for _ in range(length):
        scores = inference(net, onehot[[index[c] for c in text]])[-1] / temperature
        p = np.exp(scores - scores.max())
        p /= p.sum()
        text += chars[rng.choice(len(chars), p=p)]
    return text


def corpus_loss(net, onehot, data):
    """Mean cross-entropy per character of the predictor over the whole corpus."""
    scores = inference(net, onehot[data[:-1]])
    return float(np.mean(SoftmaxCrossEntropy()(scores, onehot[data[1:]])))


def show_sample(title, text):
    print(f"--- {title} ---")
    print(text)
    print()


def plot_losses(losses, path, uniform):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    steps = np.arange(1, len(losses) + 1)
    width = max(1, min(50, len(losses) // 10))
    smooth = np.convolve(losses, np.ones(width) / width, mode="valid")
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(steps, losses, color="0.75", linewidth=0.8, label="window loss")
    ax.plot(steps[width - 1:], smooth, color="C0", label=f"mean of {width} windows")
    ax.axhline(uniform, color="C3", linestyle="--", label="uniform guess")
    ax.set_xlabel("update")
    ax.set_ylabel("cross-entropy per character (nats)")
    ax.set_title("character-level GRU training")
    ax.legend(loc="center right")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    args = parse_args(argv)
    with open(args.corpus, encoding="ascii") as f:
        text = f.read()
    chars = sorted(set(text))
    index = {c: i for i, c in enumerate(chars)}
    missing = set(args.prompt) - set(chars)
    if missing:
        sys.exit(f"prompt characters not in the corpus: {''.join(sorted(missing))!r}")
    data = np.array([index[c] for c in text])
    vocab, hidden, window = len(chars), args.hidden, args.window
    onehot = np.eye(vocab)
    uniform = math.log(vocab)
    print(f"corpus {len(text)} characters, vocabulary {vocab}, hidden {hidden}, "
          f"window {window}, {args.steps} updates")

    # The cells and the layer draw from NumPy's global generator.
    np.random.seed(args.seed)
    cell = init_cell(vocab, hidden)
    proj = Linear(hidden, vocab)
    criterion = SoftmaxCrossEntropy()
    rng = np.random.default_rng(args.seed)

    net = predictor_from(cell, proj, vocab, hidden)
    show_sample("sample before training",
                sample(net, onehot, chars, index, args.prompt, args.sample_length,
                       args.temperature, rng))

    params = [p for p, _ in params_and_grads(cell, proj)]
    opt = Adam(params, args.lr)
    losses = []
    running = uniform
    pos, h = 0, np.zeros(hidden)
    start = time.perf_counter()
    bar = tqdm(range(args.steps), desc="training", unit="upd", mininterval=0.5)
    for step in bar:
        if pos + window + 1 > len(data):
            # A new pass through the corpus starts from a clean state.
            pos, h = 0, np.zeros(hidden)
        xs = onehot[data[pos:pos + window]]
        ys = onehot[data[pos + 1:pos + window + 1]]
        zero_grads(cell, proj)
        loss, h = train_window(cell, proj, criterion, xs, ys, h)
        pos += window
        grads = [g for _, g in params_and_grads(cell, proj)]
        clip_global_norm(grads, args.clip)
        # A linearly shrinking step lets the early updates move fast and the
        # late ones settle instead of rattling around the minimum.
        opt.lr = args.lr * (1 - 0.9 * step / args.steps)
        opt.step(params, grads)
        losses.append(loss)
        running = 0.98 * running + 0.02 * loss
        if step % 20 == 0:
            bar.set_postfix(loss=f"{running:.3f}", refresh=False)
    bar.close()
    elapsed = time.perf_counter() - start

    net = predictor_from(cell, proj, vocab, hidden)
    show_sample("sample after training",
                sample(net, onehot, chars, index, args.prompt, args.sample_length,
                       args.temperature, rng))

    plot_losses(losses, args.output, uniform)
    print(f"loss curve written to {os.path.abspath(args.output)}")
    print(f"training took {elapsed:.1f} s; last running loss {running:.3f}")
    final = corpus_loss(net, onehot, data)
    print(f"final loss {final:.3f} (uniform {uniform:.3f})")


if __name__ == "__main__":
    main()
