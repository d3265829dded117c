"""The command line: arguments checked before any work, then training or sampling."""

import argparse
import contextlib
import hashlib
import math
import os
import platform
import sys
import tempfile

import numpy as np

from tqdm import tqdm

import demo

from demo.baselines import baselines
from demo.corpus import CorpusError, load_corpus, stdlib_corpus
from demo.interrupts import Interrupted, Interrupts
from demo.modelfile import (Checkpoint, ModelFileError, checkpoint_path, existing_model_path,
                            load_model, model_path, save_checkpoint, save_model)
from demo.report import plot_losses, plot_path, show_sample, show_summary
from demo.sampling import check_prompt, sample
from demo.training import EVAL_EVERY, STEPS, WINDOW, Diverged, Model, Run, corpus_loss, views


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
share = checked(float, lambda x: 0 <= x < 1, "needs a number from 0 up to but not 1")
# NumPy's legacy seeding, which the cells draw from, takes 32 bits.
seed = checked(int, lambda n: 0 <= n < 2 ** 32, "needs an integer from 0 to 4294967295")
# An empty path (an unset variable, say) would otherwise mean a default or a hidden file.
path = checked(str, bool, "needs a path")

# The training settings' defaults; a resumed run takes the checkpoint's instead.
DEFAULTS = {"steps": STEPS, "window": WINDOW, "hidden": 64, "lr": 0.01, "clip": 5.0, "seed": 0,
            "patience": 5, "dropout": 0.0}


def parse_args(argv=None):
    p = Parser(prog="./run demo", description=demo.__doc__.split("\n\n")[0])
    d = DEFAULTS
    p.add_argument("--steps", type=count,
                   help=f"most optimiser updates, one per window (default {d['steps']})")
    p.add_argument("--window", type=count,
                   help=f"time steps per backpropagation window (default {d['window']})")
    p.add_argument("--hidden", type=count, help=f"GRU hidden size (default {d['hidden']})")
    p.add_argument("--lr", type=rate,
                   help=f"initial Adam learning rate, shrinking linearly to a tenth "
                        f"(default {d['lr']})")
    p.add_argument("--clip", type=rate,
                   help=f"global gradient-norm limit (default {d['clip']:g})")
    p.add_argument("--dropout", type=share,
                   help=f"share of the GRU's outputs zeroed at random on their way to the "
                        f"projection while training, against learning the text by heart "
                        f"(default {d['dropout']:g})")
    p.add_argument("--seed", type=seed, help=f"random seed (default {d['seed']})")
    p.add_argument("--corpus", metavar="FILE", type=path,
                   help="UTF-8 text to learn; documents separated by two blank lines, or "
                        "else paragraphs (default: the standard library's docstrings, "
                        "cached in out/)")
    p.add_argument("--eval-every", type=count,
                   help=f"updates between measurements of the held-out loss (default "
                        f"{EVAL_EVERY}, or one pass through a shorter training text)")
    p.add_argument("--patience", type=count,
                   help=f"measurements without a new best held-out loss before training "
                        f"stops early (default {d['patience']})")
    p.add_argument("--output", type=path, default=os.path.join("out", "loss.png"),
                   help="where to write the loss-curve image; .png is added if there is "
                        "no extension (default out/loss.png)")
    p.add_argument("--save", type=path, default=os.path.join("out", "model.npz"),
                   help="where to save the best model; .npz is added if missing, and the "
                        "checkpoint goes beside it as NAME.checkpoint.npz "
                        "(default out/model.npz)")
    start = p.add_mutually_exclusive_group()
    start.add_argument("--resume", metavar="CHECKPOINT", type=path,
                       help="continue the run a checkpoint was written by; its settings "
                            "hold unless given again (default: none, a new run)")
    start.add_argument("--load", metavar="MODEL", type=path,
                       help="sample from a model saved by --save instead of training; "
                            "MODEL.npz is tried too (default: none, train)")
    p.add_argument("--prompt", default="The ", help="text the samples start from (default 'The ')")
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


def check_not_folder(given, what):
    # The extension the writer adds would otherwise put the file beside the folder.
    if os.path.isdir(given) or given.endswith(os.sep):
        sys.exit(f"error: cannot write {what} to {given}: it is a folder; name a file")


def available_memory():
    """Bytes the system can give without swapping, or None where it does not say."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def check_memory(vocab, hidden, window, held_out):
    """Refuse sizes whose arrays would not fit in memory, before any is made.

    About a dozen arrays of the parameters' size live at once (the cell's
    draws, the flat weights, gradients, Adam's moments and scratch, the best
    weights, the copy measured), beside each window's steps and the held-out
    text's one-hot rows and scores."""
    params = 3 * hidden * vocab + 3 * hidden * hidden + 6 * hidden + vocab * hidden + vocab
    need = 8 * (12 * params + window * (3 * vocab + 8 * hidden) + held_out * (3 * vocab + hidden))
    free = available_memory()
    if free is not None and need > free:
        sys.exit(f"error: --hidden {hidden} and --window {window} need about "
                 f"{need / 2 ** 30:,.1f} GiB of memory for their arrays; "
                 f"{free / 2 ** 30:,.1f} GiB is available")


def generate(args):
    """--load: sample from a saved model, no training."""
    load = existing_model_path(args.load)
    try:
        net, chars, hyper = load_model(load)
    except ModelFileError as e:
        sys.exit(f"error: {e}")
    check_prompt(args.prompt, chars, load)
    print(f"model {load}: vocabulary {len(chars)}, hidden {hyper['hidden']}, "
          f"trained {hyper['steps']} updates")
    rng = np.random.default_rng(args.seed)
    show_sample("sample",
                sample(net, chars, args.prompt, args.sample_length, args.temperature, rng))


def settings(args):
    """args with the training settings not given filled in, from the
    checkpoint when resuming (read and returned as well) or else DEFAULTS."""
    checkpoint = None
    if args.resume:
        try:
            checkpoint = Checkpoint(args.resume)
        except ModelFileError as e:
            sys.exit(f"error: {e}")
    fallback = checkpoint.settings if checkpoint else DEFAULTS
    for name in (*DEFAULTS, "eval_every"):
        if getattr(args, name) is None:
            setattr(args, name, fallback.get(name))
    return checkpoint


def check_resume(checkpoint, args, chars, corpus, digest):
    """Refuse a checkpoint whose run cannot go on with these arguments."""
    where = f"cannot resume from {args.resume}"
    if checkpoint.chars != chars or checkpoint.text_digest != digest:
        sys.exit(f"error: {where}: it was trained on {checkpoint.corpus}, whose training text "
                 f"and vocabulary ({len(checkpoint.chars)} characters) differ from those of "
                 f"{corpus} ({len(chars)}); give the --corpus it was trained on")
    if checkpoint.settings["hidden"] != args.hidden:
        sys.exit(f"error: {where}: its model has {checkpoint.settings['hidden']} hidden units, "
                 f"not the {args.hidden} --hidden asks for")


def main(argv=None):
    """Train (or, with --load, only sample); returns the predictor with the best weights."""
    args = parse_args(argv)
    if args.load:
        return generate(args)
    with Interrupts() as interrupts:
        try:
            return train(args, interrupts)
        except Interrupted as e:
            # Only before a run exists: train saves what a run has.
            print(f"{e}: stopped before training started; nothing saved", file=sys.stderr)
            sys.exit(e.exit_status)


def train(args, interrupts):
    checkpoint = settings(args)
    # Everything that can be refused is refused before training starts.
    check_not_folder(args.save, "the model")
    check_not_folder(args.output, "the loss curve")
    save, output = model_path(args.save), plot_path(args.output)
    if output is None:
        sys.exit(f"error: cannot write the loss curve to {args.output}: "
                 "its extension names no image format that matplotlib writes")
    check_writable(save, "the model")
    check_writable(output, "the loss curve")
    resume_from = checkpoint_path(save)
    check_writable(resume_from, "the checkpoint")
    corpus = args.corpus or stdlib_corpus()
    try:
        split = load_corpus(corpus, args.window)
    except CorpusError as e:
        sys.exit(f"error: {e}")
    chars = sorted(set(split.train + split.held_out))
    digest = hashlib.sha256(split.train.encode()).hexdigest()
    if checkpoint:
        check_resume(checkpoint, args, chars, corpus, digest)
    check_prompt(args.prompt, chars, corpus)
    vocab, hidden, window = len(chars), args.hidden, args.window
    check_memory(vocab, hidden, window, len(split.held_out))
    index = {c: i for i, c in enumerate(chars)}
    train_data = np.array([index[c] for c in split.train])
    held_data = np.array([index[c] for c in split.held_out])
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
    run = Run(Model(vocab, hidden), args.seed)
    if checkpoint:
        try:
            run.restore(checkpoint, args.resume)
        except ModelFileError as e:
            sys.exit(f"error: {e}")
        print(f"resumed from {args.resume} after {run.step} updates")
    run_settings = dict(vars(args), eval_every=eval_every)

    def write_checkpoint():
        save_checkpoint(resume_from, *run.checkpoint(), chars, run_settings, corpus, digest,
                        {"sample": run.rng, "dropout": run.noise})

    def save_results():
        """Write the best weights and the plot; the model first, as a failed
        plot must not lose it."""
        with interrupts.deferred():
            save_model(save, views(run.best_weights, run.model.params), chars,
                       dict(vars(args), steps=run.best_step))
            try:
                plot_losses(output, run.losses, run.held_out, (run.best_step, run.best), baseline)
            except OSError as e:
                sys.exit(f"error: cannot write the loss curve to {output}: {e.strerror}; "
                         f"the model is in {save}")

    # Loaded now rather than on the way out, where a signal leaves little time.
    import matplotlib.pyplot  # noqa: F401
    try:
        if not checkpoint:
            show_sample("sample before training",
                        sample(run.model.predictor(run.model.weights), chars, args.prompt,
                               args.sample_length, args.temperature, run.rng))
        with contextlib.ExitStack() as stack:
            # Entered whole, so that a signal cannot leave the bar's line open.
            with interrupts.deferred():
                bar = stack.enter_context(tqdm(total=args.steps, initial=run.step,
                                               desc="training", unit="upd", mininterval=0.5))
            # Divergence is caught by its loss; NumPy's warnings would only repeat it.
            stack.enter_context(np.errstate(over="ignore", invalid="ignore", divide="ignore"))
            run.train(args, train_data, lambda net: corpus_loss(net, onehot, held_data),
                      eval_every, interrupts, bar, write_checkpoint)
        net = run.best_predictor()
        text = sample(net, chars, args.prompt, args.sample_length, args.temperature, run.rng)
        show_sample(f"sample from the best weights (update {run.best_step})", text)
        show_summary(run, args, text[len(args.prompt):], split.train, baseline)
        save_results()
    except Interrupted as e:
        save_results()
        with interrupts.deferred():
            write_checkpoint()
        what = (f"best weights so far (held-out {run.best:.3f}, update {run.best_step})"
                if run.held_out else "untrained weights")
        print(f"{e}: stopped after {run.step} updates; {what} saved to {save}, loss curve to "
              f"{output}; continue with --resume {resume_from}", file=sys.stderr)
        sys.exit(e.exit_status)
    except Diverged as e:
        save_results()
        sys.exit(f"error: {e}: training stopped; the best finite weights (held-out "
                 f"{run.best:.3f}, update {run.best_step}) are saved to {save}")
    print(f"model saved to {save}")
    print(f"loss curve written to {output}")
    return net
