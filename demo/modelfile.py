"""The saved model: its file's layout, writing and checked reading."""

import zipfile

import numpy as np

from models.lintaro import CharacterPredictor


# The order GRUCell.init_weights and CharacterPredictor.init_rnn_weights take.
GRU_PARAMS = ("Wrx", "Wzx", "Wnx", "Wrh", "Wzh", "Wnh",
              "brx", "bzx", "bnx", "brh", "bzh", "bnh")
# Saved beside the weights; --load needs only hidden, the rest records the run
# (steps: the updates the saved weights had).
HYPER_PARAMS = {"hidden": int, "window": int, "steps": int, "lr": float, "clip": float, "seed": int}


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


def model_path(path):
    # What np.savez writes.
    return path if path.endswith(".npz") else path + ".npz"
