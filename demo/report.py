"""What a run shows: the baselines it is measured against, samples and the plot."""

import os

import numpy as np

from demo.modelfile import write_atomically
from demo.sampling import longest_copy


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


def show_summary(run, args, generated, training_text, baseline):
    """What the finished run (a training.Run) did: how much of the text it
    generated is copied from the training text, its time and losses, and
    the baselines."""
    copied = longest_copy(generated, training_text)
    print(f"longest stretch of it copied from the training text: {len(copied)} characters "
          f"{copied!r}")
    updates = len(run.losses)
    stopped = (f", stopped early: no new best in {args.patience} measurements"
               if updates < args.steps else "")
    print(f"training took {run.elapsed:.1f} s for {updates} updates{stopped}")
    print(f"best held-out loss {run.best:.3f} after {run.best_step} updates (saved)")
    print(f"final loss after {updates} updates: held-out {run.held_out[-1][1]:.3f}, "
          f"training (running mean) {run.running:.3f}")
    print("on the same held-out text: " +
          ", ".join(f"{name} {value:.3f}" for name, value in baseline.items()))


def show_sample(title, text):
    print(f"--- {title} ---")
    print(text)
    print()


def plot_losses(path, losses, held_out, best, baseline):
    """The training windows' losses, the held-out loss ((update, loss) pairs)
    with its best point, and the baselines on the held-out text; a run
    stopped early may have no update or measurement yet to show."""
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 4))
    if losses:
        steps = np.arange(1, len(losses) + 1)
        width = max(1, min(50, len(losses) // 10))
        smooth = np.convolve(losses, np.ones(width) / width, mode="valid")
        ax.plot(steps, losses, color="0.8", linewidth=0.6, label="training window loss")
        ax.plot(steps[width - 1:], smooth, color="C0", label=f"training, mean of {width} windows")
    if held_out:
        ax.plot(*zip(*held_out), color="C1", marker=".", label="held-out text")
        ax.plot(*best, color="C1", marker="*", markersize=15, markeredgecolor="k", linestyle="",
                label=f"best held-out, saved: {best[1]:.2f}")
    for (name, value), style in zip(baseline.items(), (":", "--", "-.", "-")):
        ax.axhline(value, color="C3", linestyle=style, linewidth=1,
                   label=f"{name}: {value:.2f}")
    ax.set_xlabel("update")
    ax.set_ylabel("cross-entropy per character (nats)")
    ax.set_title("character-level GRU training")
    # Beside the axes, where no curve can run under it.
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), borderaxespad=0, fontsize="small")
    fig.tight_layout()
    extension = os.path.splitext(path)[1][1:].lower()
    try:
        write_atomically(path, lambda f: fig.savefig(f, format=extension, dpi=100))
    finally:
        plt.close(fig)
