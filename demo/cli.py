"""The command line: arguments checked before any work, then training or sampling."""

import argparse
import math
import os
import platform
import sys
import tempfile
import time

import numpy as np

from tqdm import tqdm

import demo

from velmora.nn.linear import Linear
from velmora.nn.loss import SoftmaxCrossEntropy

from demo.corpus import CorpusError, load_corpus, stdlib_corpus
from demo.modelfile import ModelFileError, load_model, model_path, predictor, save_model
from demo.report import baselines, plot_losses, plot_path, show_sample
from demo.sampling import check_prompt, longest_copy, sample
from demo.training import (EVAL_EVERY, STEPS, Adam, clip_global_norm, corpus_loss, init_cell,
                           params_and_grads, train_window, zero_grads)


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
    p = Parser(prog="./run demo", description=demo.__doc__.split("\n\n")[0])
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
