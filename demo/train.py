"""Train a character-level GRU on real text, keep its best weights and sample from them.

The default text is documentation that every machine with this Python already
has: the docstrings of the running interpreter's standard library, read from
its source files with ``ast`` (nothing is imported), deduplicated, and a fixed
draw of them cached under ``out/``.  ``--corpus FILE`` takes any UTF-8 text
instead; ``demo/corpus.txt``, a few of Aesop's fables, is a quick small one.
About a tenth of the text, in whole documents, is held out: it is never
trained on, and its loss, measured through ``models.lintaro.inference``, shows
what carries over to unseen text.  The weights with the lowest held-out loss
are the ones saved (``np.savez``) and sampled.

The training loop drives ``velmora.quenlet.GRUCell`` step by step with
backpropagation through time, scores the hidden states through a
``velmora.nn.linear.Linear`` projection and ``velmora.nn.loss.SoftmaxCrossEntropy``,
and updates the weights with Adam.  Text is sampled by loading the weights
into a ``models.lintaro.CharacterPredictor`` and stepping its ``forward``;
``--load`` samples from a saved model without training.

    python demo/train.py [--steps N] [--hidden H] [--seed S] [--corpus FILE] [--save model.npz]
    python demo/train.py --load model.npz [--prompt P] [--sample-length N] [--temperature T]
"""

import argparse
import ast
import math
import os
import platform
import re
import sys
import sysconfig
import tempfile
import time
import zipfile
from typing import NamedTuple

import numpy as np

from tqdm import tqdm

from models.lintaro import CharacterPredictor, inference
from velmora.nn.linear import Linear
from velmora.nn.loss import SoftmaxCrossEntropy
from velmora.quenlet import GRUCell

# The order GRUCell.init_weights and CharacterPredictor.init_rnn_weights take.
GRU_PARAMS = ("Wrx", "Wzx", "Wnx", "Wrh", "Wzh", "Wnh",
              "brx", "bzx", "bnx", "brh", "bzh", "bnh")
# Saved beside the weights; --load needs only hidden, the rest records the run
# (steps: the updates the saved weights had).
HYPER_PARAMS = {"hidden": int, "window": int, "steps": int, "lr": float, "clip": float, "seed": int}

# Documents are separated by two blank lines, paragraphs by one.
DOCUMENT_BREAK = re.compile(r"\n[ \t]*\n(?:[ \t]*\n)+")
PARAGRAPH_BREAK = re.compile(r"\n(?:[ \t]*\n)+")
# The default corpus: this many characters of whole docstrings, enough that a
# default run reads most of its text only once or twice, and a held-out tenth
# that is measured in about a second.
STDLIB_SIZE = 300_000
# Under a minute and a half of training on two cores, even shared with other work.
STEPS = 10000
# Each measurement of the default held-out text takes about a second.
EVAL_EVERY = 1000
# Test suites hold strings made to break parsers; installed packages are not
# the standard library.
STDLIB_SKIPPED = {"test", "tests", "idle_test", "site-packages", "__pycache__"}
# Printable ASCII and line breaks: the few docstrings with other characters
# would add rare letters the model has no chance to learn.
PLAIN_TEXT = re.compile(r"[ -~\n]*")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, as every other refusal; --help shows the usage.
        self.exit(2, f"error: {message}\n")


def checked(convert, accept, requirement):
    """An argparse type that converts with convert and refuses what accept rejects."""
    def parse(text):
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None or not accept(value):
            raise argparse.ArgumentTypeError(f"{requirement}, not {text!r}")
        return value
    return parse


count = checked(int, lambda n: n > 0, "needs a positive integer")
rate = checked(float, lambda x: math.isfinite(x) and x > 0, "needs a finite number above 0")
temperature = checked(float, lambda x: math.isfinite(x) and x >= 0,
                      "needs a finite number, 0 or above")
# NumPy's legacy seeding, which the cells draw from, takes 32 bits.
seed = checked(int, lambda n: 0 <= n < 2 ** 32, "needs an integer from 0 to 4294967295")


def parse_args(argv=None):
    p = Parser(description=__doc__.split("\n\n")[0])
    p.add_argument("--steps", type=count, default=STEPS,
                   help=f"most optimiser updates, one per window (default {STEPS})")
    p.add_argument("--window", type=count, default=25,
                   help="time steps per backpropagation window (default 25)")
    p.add_argument("--hidden", type=count, default=64, help="GRU hidden size (default 64)")
    p.add_argument("--lr", type=rate, default=0.01,
                   help="initial Adam learning rate, shrinking linearly to a tenth (default 0.01)")
    p.add_argument("--clip", type=rate, default=5.0,
                   help="global gradient-norm limit (default 5)")
    p.add_argument("--seed", type=seed, default=0, help="random seed (default 0)")
    p.add_argument("--corpus", metavar="FILE",
                   help="UTF-8 text to learn; documents separated by two blank lines, or "
                        "else paragraphs (default: the standard library's docstrings, "
                        "cached in out/)")
    p.add_argument("--eval-every", type=count,
                   help=f"updates between measurements of the held-out loss (default "
                        f"{EVAL_EVERY}, or one pass through a shorter training text)")
    p.add_argument("--patience", type=count, default=5,
                   help="measurements without a new best held-out loss before training "
                        "stops early (default 5)")
    p.add_argument("--output", default=os.path.join("out", "loss.png"),
                   help="where to write the loss-curve image (default out/loss.png)")
    p.add_argument("--save", default=os.path.join("out", "model.npz"),
                   help="where to save the best model; .npz is added if missing "
                        "(default out/model.npz)")
    p.add_argument("--load", metavar="MODEL",
                   help="sample from a model saved by --save instead of training")
    p.add_argument("--prompt", default="The ", help="text the samples start from")
    p.add_argument("--sample-length", type=count, default=200,
                   help="characters generated per sample (default 200)")
    p.add_argument("--temperature", type=temperature, default=0.6,
                   help="sampling temperature; lower is more conservative, 0 takes the most "
                        "likely character (default 0.6)")
    return p.parse_args(argv)


def stdlib_docstrings():
    """Every distinct docstring of the running interpreter's standard library,
    in the order of its source files, with runs of blank lines made single.

    The sources are parsed, never imported: some modules act when imported
    (one opens a web browser).
    """
    root = sysconfig.get_paths()["stdlib"]
    docs = {}
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(set(subfolders) - STDLIB_SKIPPED)
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            with open(os.path.join(folder, name), "rb") as f:
                source = f.read()
            try:
                tree = ast.parse(source)
            except (SyntaxError, ValueError):
                continue
            for node in ast.walk(tree):
                if isinstance(node, (ast.Module, ast.ClassDef,
                                     ast.FunctionDef, ast.AsyncFunctionDef)):
                    doc = ast.get_docstring(node)
                    if doc and PLAIN_TEXT.fullmatch(doc):
                        docs.setdefault(PARAGRAPH_BREAK.sub("\n\n", doc.strip()))
    return list(docs)


def stdlib_corpus():
    """The path of the default corpus, built on first use: a fixed random draw
    of whole standard-library docstrings, STDLIB_SIZE characters or just over,
    in their source order and separated by two blank lines."""
    path = os.path.join("out", f"stdlib-docstrings-{platform.python_version()}.txt")
    if os.path.exists(path):
        return path
    docs = stdlib_docstrings()
    chosen, size = [], 0
    for i in np.random.default_rng(0).permutation(len(docs)):
        if size >= STDLIB_SIZE:
            break
        chosen.append(i)
        size += len(docs[i])
    try:
        os.makedirs("out", exist_ok=True)
        # Written whole or not at all, so an interrupted build is not taken for the corpus.
        with open(path + ".part", "w", encoding="utf-8") as f:
            f.write("\n\n\n".join(docs[i] for i in sorted(chosen)) + "\n")
        os.replace(path + ".part", path)
    except OSError as e:
        sys.exit(f"error: cannot write the corpus cache {path}: {e.strerror}")
    return path


class Split(NamedTuple):
    train: str
    held_out: str
    documents: int   # distinct documents
    held_documents: int
    repeats: int     # documents dropped as repeats of earlier ones


class CorpusError(Exception):
    """A corpus that cannot be trained on; the message says why in one line."""


def split_documents(text):
    """(documents, separator): the parts of text between two blank lines or,
    in a text without such breaks, its paragraphs."""
    for brk, separator in ((DOCUMENT_BREAK, "\n\n\n"), (PARAGRAPH_BREAK, "\n\n")):
        docs = [d.strip("\n") for d in brk.split(text) if d.strip()]
        if len(docs) > 1:
            break
    return docs, separator


def hold_out(docs):
    """(training documents, held-out documents): whole documents, drawn in a
    fixed random order until they hold a tenth of the text, are held out; at
    least one is left to train on.  The draw is the same for every --seed, so
    runs with different seeds are measured on the same text."""
    order = np.random.default_rng(0).permutation(len(docs))
    tenth = sum(map(len, docs)) / 10
    held, size = set(), 0
    for i in order[:-1]:
        if size >= tenth:
            break
        held.add(i)
        size += len(docs[i])
    return ([docs[i] for i in order if i not in held],
            [docs[i] for i in order if i in held])


def load_corpus(path, window):
    """The Split of the UTF-8 text at path, with repeated documents dropped so
    that no held-out document is also trained on."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError as e:
        raise CorpusError(f"{path} is not UTF-8 text ({e.reason} at byte {e.start})") from e
    except OSError as e:
        raise CorpusError(f"cannot read the corpus {path}: {e.strerror}") from e
    docs, separator = split_documents(text)
    distinct = list(dict.fromkeys(docs))
    if len(distinct) < 2:
        raise CorpusError(f"{path} needs at least two different documents or paragraphs, "
                          "separated by blank lines, to hold one out")
    train, held = hold_out(distinct)
    split = Split(separator.join(train), separator.join(held), len(distinct), len(held),
                  len(docs) - len(distinct))
    if len(split.train) < window + 1 or len(split.held_out) < 2:
        raise CorpusError(f"{path} is too short: {len(split.train)} characters to train on "
                          f"need {window + 1} for a window of {window}, and "
                          f"{len(split.held_out)} held out need at least 2")
    return split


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


class ModelFileError(Exception):
    """A model file that cannot be used; the message says why in one line."""


def save_model(path, weights, chars, hyper):
    """Write the GRU parameters (GRU_PARAMS order) and the projection's W and
    b, as weights lists them, with the vocabulary and HYPER_PARAMS from hyper."""
    # Plain numeric and unicode arrays only, so loading needs no pickle.
    np.savez(path, **dict(zip(GRU_PARAMS, weights)),
             projection_W=weights[-2], projection_b=weights[-1], vocabulary=np.array(chars),
             **{k: np.array(hyper[k]) for k in HYPER_PARAMS})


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


def baselines(train, held_out, vocab):
    """Cross-entropy per character of held_out (index arrays; each character
    after the first is predicted, as the model is measured) under guesses that
    need no training: uniform, and letter frequencies and letter pairs counted
    on the training text.  Counts start at one, so no letter is impossible."""
    single = np.bincount(train, minlength=vocab) + 1.0
    pairs = np.ones((vocab, vocab))
    np.add.at(pairs, (train[:-1], train[1:]), 1)
    return {"uniform guess": math.log(vocab),
            "letter frequencies": -float(np.mean(np.log(single / single.sum())[held_out[1:]])),
            "letter pairs": -float(np.mean(np.log(pairs / pairs.sum(axis=1, keepdims=True))
                                           [held_out[:-1], held_out[1:]]))}


def model_path(path):
    # What np.savez writes.
    return path if path.endswith(".npz") else path + ".npz"


def plot_path(path):
    """What savefig writes for path: the format its extension names, or PNG
    with the extension added; None for a format it cannot write."""
    import matplotlib
    matplotlib.use("Agg")  # files only: no display is needed or assumed
    from matplotlib.backend_bases import FigureCanvasBase

    extension = os.path.splitext(path)[1][1:].lower()
    if not extension:
        return path + ".png"
    return path if extension in FigureCanvasBase.get_supported_filetypes() else None


def check_writable(path, what):
    """Refuse now, rather than after training, a path that cannot be written,
    leaving nothing behind: an existing file must open for appending (which
    changes nothing), and otherwise the nearest existing folder above it must
    take a new file, as the writer makes the rest of the path there."""
    target = path
    while target and not os.path.exists(target):
        target = os.path.dirname(target)
    target = target or os.curdir
    try:
        if target == path:
            with open(path, "ab"):
                pass
        elif not os.path.isdir(target):
            sys.exit(f"error: cannot write {what} to {path}: {target} is not a folder")
        else:
            # Permissions alone do not tell (a read-only mount, /proc): try.
            tempfile.TemporaryFile(dir=target).close()
    except OSError as e:
        sys.exit(f"error: cannot write {what} to {path}: {e.strerror}")


def sample(net, chars, prompt, length, temperature, rng):
    """Generate text by stepping the predictor through the prompt, then
    drawing each next character from its scores (the most likely one at
    temperature 0) and feeding it back in."""
    index = {c: i for i, c in enumerate(chars)}
    onehot = np.eye(len(chars))
    h = np.zeros(net.hidden_dim)
    for c in prompt:
        logits, h = net.forward(onehot[index[c]], h)
    text = prompt
    for _ in range(length):
        if temperature == 0:
            i = int(np.argmax(logits))
        else:
            scores = logits / temperature
            p = np.exp(scores - scores.max())
            i = rng.choice(len(chars), p=p / p.sum())
        text += chars[i]
        logits, h = net.forward(onehot[i], h)
    return text


def longest_copy(text, source):
    """The longest stretch of text found verbatim in source."""
    best = ""
    for start in range(len(text)):
        # Only a stretch longer than the best so far is worth looking for.
        while start + len(best) < len(text) and text[start:start + len(best) + 1] in source:
            best = text[start:start + len(best) + 1]
    return best


def corpus_loss(net, onehot, data):
    """Mean cross-entropy per character of the predictor over data, from a zero state."""
    scores = inference(net, onehot[data[:-1]])
    return float(np.mean(SoftmaxCrossEntropy()(scores, onehot[data[1:]])))


def show_sample(title, text):
    print(f"--- {title} ---")
    print(text)
    print()


def plot_losses(path, losses, held_out, best, baseline):
    """The training windows' losses, the held-out loss ((update, loss) pairs)
    with its best point, and the baselines on the held-out text."""
    import matplotlib.pyplot as plt

    steps = np.arange(1, len(losses) + 1)
    width = max(1, min(50, len(losses) // 10))
    smooth = np.convolve(losses, np.ones(width) / width, mode="valid")
    fig, ax = plt.subplots(figsize=(9, 4))
    ax.plot(steps, losses, color="0.8", linewidth=0.6, label="training window loss")
    ax.plot(steps[width - 1:], smooth, color="C0", label=f"training, mean of {width} windows")
    ax.plot(*zip(*held_out), color="C1", marker=".", label="held-out text")
    ax.plot(*best, color="C1", marker="*", markersize=15, markeredgecolor="k", linestyle="",
            label=f"best held-out, saved: {best[1]:.2f}")
    for (name, value), style in zip(baseline.items(), (":", "--", "-.")):
        ax.axhline(value, color="C3", linestyle=style, linewidth=1,
                   label=f"{name}: {value:.2f}")
    ax.set_xlabel("update")
    ax.set_ylabel("cross-entropy per character (nats)")
    ax.set_title("character-level GRU training")
    # Beside the axes, where no curve can run under it.
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), borderaxespad=0, fontsize="small")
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
    """Train (or, with --load, only sample); returns the predictor with the best weights."""
    args = parse_args(argv)
    if args.load:
        return generate(args)
    # Everything that can be refused is refused before training starts.
    save, output = model_path(args.save), plot_path(args.output)
    if output is None:
        sys.exit(f"error: cannot write the loss curve to {args.output}: "
                 "its extension names no image format that matplotlib writes")
    check_writable(save, "the model")
    check_writable(output, "the loss curve")
    corpus = args.corpus or stdlib_corpus()
    try:
        split = load_corpus(corpus, args.window)
    except CorpusError as e:
        sys.exit(f"error: {e}")
    chars = sorted(set(split.train + split.held_out))
    check_prompt(args.prompt, chars, corpus)
    index = {c: i for i, c in enumerate(chars)}
    train_data = np.array([index[c] for c in split.train])
    held_data = np.array([index[c] for c in split.held_out])
    vocab, hidden, window = len(chars), args.hidden, args.window
    # A small corpus is learnt by heart within a few passes: its best point
    # would fall between measurements spaced for a large one.
    eval_every = args.eval_every or min(EVAL_EVERY, len(train_data) // window)
    onehot = np.eye(vocab)
    baseline = baselines(train_data, held_data, vocab)
    source = "" if args.corpus else f", Python {platform.python_version()}'s docstrings"
    print(f"corpus {corpus}{source}: {split.documents} documents, "
          f"{len(split.train) + len(split.held_out)} characters ({split.repeats} repeats dropped)")
    print(f"held out: {split.held_documents} whole documents, {len(split.held_out)} characters; "
          f"{len(split.train)} to train on; vocabulary {vocab}")
    print(f"hidden {hidden}, window {window}, up to {args.steps} updates, "
          f"held-out loss every {eval_every}")

    # The cells and the layer draw from NumPy's global generator.
    np.random.seed(args.seed)
    cell = init_cell(vocab, hidden)
    proj = Linear(hidden, vocab)
    criterion = SoftmaxCrossEntropy()
    rng = np.random.default_rng(args.seed)
    params = [p for p, _ in params_and_grads(cell, proj)]

    def model(weights):
        return predictor(weights[:-2], *weights[-2:])

    show_sample("sample before training",
                sample(model(params), chars, args.prompt, args.sample_length, args.temperature, rng))

    opt = Adam(params, args.lr)
    losses = []
    held_out = [(0, corpus_loss(model(params), onehot, held_data))]
    best_step, best, best_params = 0, held_out[0][1], [p.copy() for p in params]
    waited = 0
    running = baseline["uniform guess"]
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
        if (step + 1) % eval_every == 0 or step + 1 == args.steps:
            held_out.append((step + 1, corpus_loss(model(params), onehot, held_data)))
            if held_out[-1][1] < best:
                best_step, best, best_params = *held_out[-1], [p.copy() for p in params]
                waited = 0
            else:
                waited += 1
        if step % 20 == 0 or waited == args.patience or step + 1 == args.steps:
            # The last figures shown are the summary's.
            bar.set_postfix(loss=f"{running:.3f}", held_out=f"{held_out[-1][1]:.3f}",
                            refresh=False)
        if waited == args.patience:
            break
    bar.close()
    elapsed = time.perf_counter() - start
    updates = len(losses)

    net = model(best_params)
    text = sample(net, chars, args.prompt, args.sample_length, args.temperature, rng)
    show_sample(f"sample from the best weights (update {best_step})", text)
    copied = longest_copy(text[len(args.prompt):], split.train)
    print(f"longest stretch of it copied from the training text: {len(copied)} characters "
          f"{copied!r}")

    stopped = (f", stopped early: no new best in {args.patience} measurements"
               if updates < args.steps else "")
    print(f"training took {elapsed:.1f} s for {updates} updates{stopped}")
    print(f"best held-out loss {best:.3f} after {best_step} updates (saved)")
    print(f"final loss after {updates} updates: held-out {held_out[-1][1]:.3f}, "
          f"training (running mean) {running:.3f}")
    print("on the same held-out text: " +
          ", ".join(f"{name} {value:.3f}" for name, value in baseline.items()))

    # The model first: a failure to plot must not lose it.
    for path in (save, output):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    save_model(save, best_params, chars, dict(vars(args), steps=best_step))
    print(f"model saved to {save}")
    try:
        plot_losses(output, losses, held_out, (best_step, best), baseline)
    except OSError as e:
        sys.exit(f"error: cannot write the loss curve to {output}: {e.strerror}; "
                 f"the model is in {save}")
    print(f"loss curve written to {output}")
    return net


if __name__ == "__main__":
    main()
