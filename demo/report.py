"""What a run shows: the baselines it is measured against, samples and the plot."""

import math
import os

import numpy as np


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
