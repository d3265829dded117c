"""The saved model and the checkpoint: their files' layout, writing (whole
or not at all) and checked reading."""

import json
import os
import tempfile
import zipfile

import numpy as np

from models.lintaro import CharacterPredictor


# The order GRUCell.init_weights and CharacterPredictor.init_rnn_weights take.
GRU_PARAMS = ("Wrx", "Wzx", "Wnx", "Wrh", "Wzh", "Wnh",
              "brx", "bzx", "bnx", "brh", "bzh", "bnh")
# Saved beside the weights; --load needs only hidden, the rest records the run
# (steps: the updates the saved weights had).
HYPER_PARAMS = {"hidden": int, "window": int, "steps": int, "lr": float, "clip": float, "seed": int}
MODEL_KEYS = (*GRU_PARAMS, "projection_W", "projection_b", "vocabulary", *HYPER_PARAMS)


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


def write_atomically(path, write):
    """Call write(file) on a new file beside path, then put it in path's
    place: an interrupted write leaves path as it was."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=folder, prefix=os.path.basename(path) + ".",
                                     suffix=".part", delete=False) as f:
        try:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        except BaseException:
            f.close()
            os.unlink(f.name)
            raise
    os.replace(f.name, path)


def save_arrays(path, arrays):
    # Plain numeric and unicode arrays only, so loading needs no pickle; a
    # file object keeps np.savez from adding a second extension.
    write_atomically(path, lambda f: np.savez(f, **arrays))


def model_arrays(weights, chars, hyper):
    """The arrays of a model file: the GRU parameters (GRU_PARAMS order) and
    the projection's W and b, as weights lists them, with the vocabulary and
    HYPER_PARAMS from hyper."""
    return {**dict(zip(GRU_PARAMS, weights)), "projection_W": weights[-2],
            "projection_b": weights[-1], "vocabulary": np.array(chars),
            **{k: np.array(hyper[k]) for k in HYPER_PARAMS}}


def save_model(path, weights, chars, hyper):
    save_arrays(path, model_arrays(weights, chars, hyper))


def read_arrays(path, keys, what="model file"):
    """{key: array} of the .npz archive at path; ModelFileError names what is
    wrong with a file that is not one or lacks a key."""
    try:
        # np.load takes anything that is not an archive for a pickle, and
        # would say so; a truncated archive has lost its directory.
        with open(path, "rb") as raw:
            if not zipfile.is_zipfile(raw):
                raise ModelFileError(f"{path} is not an .npz archive, or is truncated")
        with np.load(path, allow_pickle=False) as f:
            missing = [k for k in keys if k not in f.files]
            if missing:
                more = f" and {len(missing) - 3} more" if len(missing) > 3 else ""
                raise ModelFileError(f"{path} lacks {', '.join(missing[:3])}{more}: "
                                     f"it is not a {what} of this demo")
            return {k: f[k] for k in keys}
    except (OSError, EOFError, ValueError, zipfile.BadZipFile) as e:
        raise ModelFileError(f"{path} is not a readable {what} ({e})") from e


def load_model(path):
    """(CharacterPredictor, vocabulary, hyper-parameters) from a file of save_model.

    Raises ModelFileError for a file that is unreadable, incomplete or
    inconsistent with itself.
    """
    a = read_arrays(path, MODEL_KEYS)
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
        if not np.isfinite(a[k]).all():
            raise ModelFileError(f"{path}: {k} holds values that are not finite numbers")
    net = predictor([a[n] for n in GRU_PARAMS], a["projection_W"], a["projection_b"])
    return net, [str(c) for c in chars], hyper


def model_path(path):
    # What --save writes, as np.savez would.
    return path if path.endswith(".npz") else path + ".npz"


def existing_model_path(path):
    """path, or the file --save wrote when given path: path with .npz added."""
    return path if os.path.exists(path) or not os.path.exists(model_path(path)) \
        else model_path(path)


def checkpoint_path(save):
    """Where a run saving its model to save (a model_path) keeps its checkpoint."""
    return save[:-len(".npz")] + ".checkpoint.npz"


# A checkpoint: the run's whole state, so that a resumed run goes on exactly
# as an uninterrupted one; the arrays beside the model's.
CHECKPOINT_ARRAYS = ("weights", "adam_m", "adam_v", "best_weights", "state", "losses",
                     "held_out")
# The run's settings: a resumed run takes them unless told otherwise.
RUN_SETTINGS = {**HYPER_PARAMS, "eval_every": int, "patience": int, "dropout": float}
CHECKPOINT_NUMBERS = {"adam_t": int, "step": int, "position": int, "best_step": int,
                      "best": float, "waited": int, "running": float, "elapsed": float}


def save_checkpoint(path, arrays, numbers, chars, settings, corpus, text_digest, rngs):
    """arrays and numbers as CHECKPOINT_ARRAYS and CHECKPOINT_NUMBERS name
    them, with the vocabulary, RUN_SETTINGS from settings, the corpus's path,
    a digest of its training text and the states of rngs, {name: generator}."""
    save_arrays(path, {**arrays, **{k: np.array(v) for k, v in numbers.items()},
                       "vocabulary": np.array(chars),
                       **{k: np.array(settings[k]) for k in RUN_SETTINGS},
                       "corpus": np.array(corpus), "text_digest": np.array(text_digest),
                       "rng": np.array(json.dumps({k: g.bit_generator.state
                                                   for k, g in rngs.items()}))})


class Checkpoint:
    """A checkpoint as read back: arrays, numbers, chars, settings, corpus,
    text_digest and rng_states."""

    def __init__(self, path):
        a = read_arrays(path, (*CHECKPOINT_ARRAYS, *CHECKPOINT_NUMBERS, "vocabulary",
                               *RUN_SETTINGS, "corpus", "text_digest", "rng"), "checkpoint")
        try:
            self.arrays = {k: np.asarray(a[k], dtype=np.float64) for k in CHECKPOINT_ARRAYS}
            self.numbers = {k: kind(a[k]) for k, kind in CHECKPOINT_NUMBERS.items()}
            self.settings = {k: kind(a[k]) for k, kind in RUN_SETTINGS.items()}
            self.chars = [str(c) for c in a["vocabulary"]]
            self.corpus = str(a["corpus"])
            self.text_digest = str(a["text_digest"])
            self.rng_states = json.loads(str(a["rng"]))
        except (TypeError, ValueError) as e:
            raise ModelFileError(f"{path} is not a checkpoint of this demo ({e})") from e
