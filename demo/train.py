"""Train a character-level GRU on a small corpus, save it and sample from it.

The training loop drives ``velmora.quenlet.GRUCell`` step by step with
backpropagation through time, scores the hidden states through a
``velmora.nn.linear.Linear`` projection and ``velmora.nn.loss.SoftmaxCrossEntropy``,
and updates the weights with Adam.  The last tenth of the corpus is held out:
its loss, measured through ``models.lintaro.inference``, shows what was learnt
rather than memorised.  Before and after training the weights are loaded into
a ``models.lintaro.CharacterPredictor`` and text is sampled by stepping its
``forward``.  The trained model is saved with ``np.savez``; ``--load`` samples
from a saved model without training.

    python demo/train.py [--steps N] [--hidden H] [--seed S] [--output loss.png] [--save model.npz]
    python demo/train.py --load model.npz [--prompt P] [--sample-length N] [--temperature T]
"""

import argparse
import math
import os
import sys
import time
import zipfile

import numpy as np

from tqdm import tqdm

from models.lintaro import CharacterPredictor, inference
from velmora.nn.linear import Linear
from velmora.nn.loss import SoftmaxCrossEntropy
from velmora.quenlet import GRUCell

HERE = os.path.dirname(os.path.abspath(__file__))

# The order GRUCell.init_weights and CharacterPredictor.init_rnn_weights take.
GRU_PARAMS = ("Wrx", "Wzx", "Wnx", "Wrh", "Wzh", "Wnh",
              "brx", "bzx", "bnx", "brh", "bzh", "bnh")
# Saved beside the weights; --load needs only hidden, the rest records the run.
HYPER_PARAMS = {"hidden": int, "window": int, "steps": int, "lr": float, "clip": float, "seed": int}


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
    p.add_argument("--eval-every", type=int, default=200,
                   help="updates between measurements of the held-out loss (default 200)")
    p.add_argument("--save", default=os.path.join("out", "model.npz"),
                   help="where to save the trained model (default out/model.npz)")
    p.add_argument("--load", metavar="MODEL",
                   help="sample from a model saved by --save instead of training")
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


def predictor(gru, W, b):
    """A CharacterPredictor holding copies of the GRU parameters (in GRU_PARAMS
    order) and of the projection."""
    vocab, hidden = W.shape
    net = CharacterPredictor(vocab, hidden, vocab)
    net.init_rnn_weights(*[w.copy() for w in gru])
    net.projection.W = W.copy()
    net.projection.b = b.copy()
    return net


def predictor_from(cell, proj):
    return predictor([getattr(cell, n) for n in GRU_PARAMS], proj.W, proj.b)


class ModelFileError(Exception):
    """A model file that cannot be used; the message says why in one line."""


def save_model(path, cell, proj, chars, args):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    # Plain numeric and unicode arrays only, so loading needs no pickle.
    np.savez(path, **{n: getattr(cell, n) for n in GRU_PARAMS},
             projection_W=proj.W, projection_b=proj.b, vocabulary=np.array(chars),
             **{k: np.array(getattr(args, k)) for k in HYPER_PARAMS})


def load_model(path):
    """(CharacterPredictor, vocabulary, hyper-parameters) from a file of save_model.

    Raises ModelFileError for a file that is unreadable, incomplete or
    inconsistent with itself.
    """
    keys = (*GRU_PARAMS, "projection_W", "projection_b", "vocabulary", *HYPER_PARAMS)
    try:
        # np.load takes anything that is not an archive for a pickle, and
        # would say so; a truncated archive has lost its directory.
        with open(path, "rb") as raw:
            if not zipfile.is_zipfile(raw):
                raise ModelFileError(f"{path} is not an .npz archive, or is truncated")
        with np.load(path, allow_pickle=False) as f:
            missing = [k for k in keys if k not in f.files]
            if missing:
                raise ModelFileError(f"{path} lacks {', '.join(missing)}")
            a = {k: f[k] for k in keys}
    except (OSError, EOFError, ValueError, zipfile.BadZipFile) as e:
        raise ModelFileError(f"{path} is not a readable model file ({e})") from e

    chars = a["vocabulary"]
    if chars.ndim != 1 or chars.dtype.kind != "U" or any(len(c) != 1 for c in chars) \
            or len(set(chars)) != len(chars):
        raise ModelFileError(f"{path}: the vocabulary is not a list of distinct characters")
    hyper = {}
    for k, kind in HYPER_PARAMS.items():
        v = a[k]
        if v.shape != () or v.dtype.kind not in ("iu" if kind is int else "iuf"):
            raise ModelFileError(f"{path}: {k} is not a single {kind.__name__}")
        hyper[k] = kind(v)
    vocab, hidden = len(chars), hyper["hidden"]
    shapes = {**dict.fromkeys(GRU_PARAMS[:3], (hidden, vocab)),
              **dict.fromkeys(GRU_PARAMS[3:6], (hidden, hidden)),
              **dict.fromkeys(GRU_PARAMS[6:], (hidden,)),
              "projection_W": (vocab, hidden), "projection_b": (vocab,)}
    for k, shape in shapes.items():
        if a[k].shape != shape or a[k].dtype != np.float64:
            raise ModelFileError(f"{path}: {k} is {a[k].dtype} {a[k].shape}, but a vocabulary of "
                                 f"{vocab} and {hidden} hidden units need float64 {shape}")
    net = predictor([a[n] for n in GRU_PARAMS], a["projection_W"], a["projection_b"])
    return net, [str(c) for c in chars], hyper


def check_prompt(prompt, chars, source):
    if not prompt:
        sys.exit("error: the prompt is empty; generation starts from its last character")
    missing = set(prompt) - set(chars)
    if missing:
        sys.exit(f"error: prompt characters not in the vocabulary of {source}: "
                 f"{''.join(sorted(missing))!r}")


def sample(net, chars, prompt, length, temperature, rng):
    """Generate text by stepping the predictor through the prompt, then
    drawing each next character from its scores and feeding it back in."""
    index = {c: i for i, c in enumerate(chars)}
    onehot = np.eye(len(chars))
    h = np.zeros(net.hidden_dim)
    for c in prompt:
        logits, h = net.forward(onehot[index[c]], h)
    text = prompt
    for _ in range(length):
        scores = logits / temperature
        p = np.exp(scores - scores.max())
        p /= p.sum()
        c = chars[rng.choice(len(chars), p=p)]
        text += c
        logits, h = net.forward(onehot[index[c]], h)
    return text


def corpus_loss(net, onehot, data):
    """Mean cross-entropy per character of the predictor over data, from a zero state."""
    scores = inference(net, onehot[data[:-1]])
    return float(np.mean(SoftmaxCrossEntropy()(scores, onehot[data[1:]])))


def show_sample(title, text):
    print(f"--- {title} ---")
    print(text)
    print()


def plot_losses(losses, held_out, path, uniform):
    """The training windows' losses and the held-out loss, given as
    (update, loss) pairs."""
    # Imported here, so that sampling from a saved model does without it.
    import matplotlib

    matplotlib.use("Agg")  # files only: no display is needed or assumed
    import matplotlib.pyplot as plt

    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    steps = np.arange(1, len(losses) + 1)
    width = max(1, min(50, len(losses) // 10))
    smooth = np.convolve(losses, np.ones(width) / width, mode="valid")
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(steps, losses, color="0.75", linewidth=0.8, label="training window loss")
    ax.plot(steps[width - 1:], smooth, color="C0", label=f"training, mean of {width} windows")
    ax.plot(*zip(*held_out), color="C1", marker=".", label="held-out text")
    ax.axhline(uniform, color="C3", linestyle="--", label="uniform guess")
    ax.set_xlabel("update")
    ax.set_ylabel("cross-entropy per character (nats)")
    ax.set_title("character-level GRU training")
    ax.legend(loc="center right")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def generate(args):
    """--load: sample from a saved model, no training."""
    try:
        net, chars, hyper = load_model(args.load)
    except ModelFileError as e:
        sys.exit(f"error: {e}")
    check_prompt(args.prompt, chars, args.load)
    print(f"model {args.load}: vocabulary {len(chars)}, hidden {hyper['hidden']}, "
          f"trained {hyper['steps']} updates")
    rng = np.random.default_rng(args.seed)
    show_sample("sample",
                sample(net, chars, args.prompt, args.sample_length, args.temperature, rng))


def main(argv=None):
    """Train (or, with --load, only sample); returns the trained predictor."""
    args = parse_args(argv)
    if args.load:
        return generate(args)
    with open(args.corpus, encoding="ascii") as f:
        text = f.read()
    chars = sorted(set(text))
    check_prompt(args.prompt, chars, args.corpus)
    index = {c: i for i, c in enumerate(chars)}
    data = np.array([index[c] for c in text])
    vocab, hidden, window = len(chars), args.hidden, args.window
    # The end of the corpus is never trained on; its loss measures what
    # carries over to unseen text.
    split = len(data) - len(data) // 10
    train_data, held_data = data[:split], data[split:]
    if split < window + 1 or len(held_data) < 2:
        sys.exit(f"error: the corpus is too short for a window of {window} and a held-out tenth")
    onehot = np.eye(vocab)
    uniform = math.log(vocab)
    print(f"corpus {len(text)} characters ({split} for training, {len(held_data)} held out), "
          f"vocabulary {vocab}, hidden {hidden}, window {window}, {args.steps} updates")

    # The cells and the layer draw from NumPy's global generator.
    np.random.seed(args.seed)
    cell = init_cell(vocab, hidden)
    proj = Linear(hidden, vocab)
    criterion = SoftmaxCrossEntropy()
    rng = np.random.default_rng(args.seed)

    net = predictor_from(cell, proj)
    show_sample("sample before training",
                sample(net, chars, args.prompt, args.sample_length, args.temperature, rng))

    params = [p for p, _ in params_and_grads(cell, proj)]
    opt = Adam(params, args.lr)
    losses = []
    held_out = [(0, corpus_loss(net, onehot, held_data))]
    running = uniform
    pos, h = 0, np.zeros(hidden)
    start = time.perf_counter()
    bar = tqdm(range(args.steps), desc="training", unit="upd", mininterval=0.5)
    for step in bar:
        if pos + window + 1 > len(train_data):
            # A new pass through the training text starts from a clean state.
            pos, h = 0, np.zeros(hidden)
        xs = onehot[train_data[pos:pos + window]]
        ys = onehot[train_data[pos + 1:pos + window + 1]]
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
        if (step + 1) % args.eval_every == 0 or step + 1 == args.steps:
            held_out.append((step + 1, corpus_loss(predictor_from(cell, proj), onehot, held_data)))
        if step % 20 == 0:
            bar.set_postfix(loss=f"{running:.3f}", held_out=f"{held_out[-1][1]:.3f}", refresh=False)
    bar.close()
    elapsed = time.perf_counter() - start

    net = predictor_from(cell, proj)
    show_sample("sample after training",
                sample(net, chars, args.prompt, args.sample_length, args.temperature, rng))

    plot_losses(losses, held_out, args.output, uniform)
    print(f"loss curve written to {args.output}")
    save_model(args.save, cell, proj, chars, args)
    print(f"model saved to {args.save}")
    print(f"training took {elapsed:.1f} s; last running loss {running:.3f}")
    best_step, best = min(held_out, key=lambda e: e[1])
    print(f"lowest held-out loss {best:.3f} after {best_step} updates")
    print(f"final loss: training {corpus_loss(net, onehot, train_data):.3f}, "
          f"held-out {held_out[-1][1]:.3f} (uniform {uniform:.3f})")
    return net


if __name__ == "__main__":
    main()
