"""The training demo learns, measures itself on text it never trained on,
and keeps its model in a file that samples again without training."""

import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("tqdm")
pytest.importorskip("matplotlib")

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo", "train.py")
FINAL = re.compile(r"^final loss: training (\S+), held-out (\S+) \(uniform (\S+)\)$", re.MULTILINE)


def demo(cwd, *args):
    return subprocess.run([sys.executable, DEMO, *args], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


def test_short_run_learns_and_writes_plot_and_model(tmp_path):
    png = tmp_path / "curve" / "loss.png"
    proc = demo(tmp_path, "--steps", "600", "--sample-length", "30", "--seed", "3",
                "--output", str(png))
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "sample before training" in out and "sample after training" in out

    m = FINAL.search(out)
    assert m, out
    training, held_out, uniform = map(float, m.groups())
    with open(os.path.join(os.path.dirname(DEMO), "corpus.txt")) as corpus:
        vocab = sorted(set(corpus.read()))
    assert uniform == pytest.approx(math.log(len(vocab)), abs=1e-3)
    # Even a short run must get far past guessing uniformly, on the text it
    # trained on and, less so, on text it never saw.
    assert training < 0.6 * uniform
    assert held_out < 0.75 * uniform

    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with np.load(tmp_path / "out" / "model.npz", allow_pickle=False) as f:
        assert int(f["steps"]) == 600 and list(f["vocabulary"]) == vocab


def test_held_out_text_is_not_trained_on(tmp_path):
    # The last tenth breaks the alternation the rest teaches: a model that
    # never saw it expects "b" after each "a" there.
    (tmp_path / "ab.txt").write_text("ab" * 450 + "a" * 100)
    proc = demo(tmp_path, "--corpus", "ab.txt", "--prompt", "a", "--steps", "150",
                "--sample-length", "5")
    assert proc.returncode == 0, proc.stderr
    training, held_out, uniform = map(float, FINAL.search(proc.stdout).groups())
    assert training < 0.1 and held_out > uniform


TRAIN = """
    import sys
    import numpy as np
    sys.path.insert(0, {demo_dir!r})
    import train
    from models.lintaro import inference
    net = train.main(["--steps", "300", "--hidden", "32", "--window", "20", "--lr", "0.02",
                      "--seed", "5", "--sample-length", "3", "--save", "model.npz"])
    np.random.seed(1)
    inputs = np.eye(net.num_classes)[np.random.randint(net.num_classes, size=60)]
    np.save("inputs.npy", inputs)
    np.save("trained.npy", inference(net, inputs))
"""

LOAD = """
    import sys
    import numpy as np
    sys.path.insert(0, {demo_dir!r})
    import train
    from models.lintaro import CharacterPredictor, inference
    net, chars, hyper = train.load_model("model.npz")
    assert type(net) is CharacterPredictor, type(net)
    assert hyper == dict(hidden=32, window=20, steps=300, lr=0.02, clip=5.0, seed=5), hyper
    with np.load("model.npz") as f:
        for name in train.GRU_PARAMS:
            assert np.array_equal(getattr(net.gru, name), f[name]), name
    np.save("loaded.npy", inference(net, np.load("inputs.npy")))
"""


def script(code, cwd):
    """Run code, which may import the demo as train, in a new interpreter."""
    code = textwrap.dedent(code).format(demo_dir=os.path.dirname(DEMO))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=cwd, timeout=120)
    assert proc.returncode == 0, proc.stderr


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A directory holding model.npz, trained a few steps, and the logits the
    training process got from inference on inputs.npy."""
    where = tmp_path_factory.mktemp("saved")
    script(TRAIN, where)
    return where


def test_saved_model_gives_bit_identical_logits_in_a_new_process(saved):
    script(LOAD, saved)
    trained, loaded = np.load(saved / "trained.npy"), np.load(saved / "loaded.npy")
    assert trained.shape == loaded.shape and trained.dtype == loaded.dtype
    assert trained.tobytes() == loaded.tobytes()


def test_load_samples_from_the_prompt_without_training(saved, monkeypatch):
    # Near zero temperature the draw is the most likely character, which
    # scoring the whole text so far through inference must agree with.
    proc = demo(saved, "--load", "model.npz", "--prompt", "The Fox", "--sample-length", "30",
                "--temperature", "0.001")
    assert proc.returncode == 0, proc.stderr
    assert "training" not in proc.stdout + proc.stderr
    text = proc.stdout.split("--- sample ---\n", 1)[1][:-2]

    monkeypatch.syspath_prepend(os.path.dirname(DEMO))
    import train
    from models.lintaro import inference

    net, chars, _ = train.load_model(saved / "model.npz")
    expected = "The Fox"
    for _ in range(30):
        scores = inference(net, np.eye(len(chars))[[chars.index(c) for c in expected]])
        expected += chars[int(np.argmax(scores[-1]))]
    assert text == expected


def rewrite(path, change):
    with np.load(path) as f:
        arrays = dict(f)
    change(arrays)
    np.savez(path, **arrays)


@pytest.mark.parametrize("damage, prompt, message", [
    (lambda p: p.write_bytes(p.read_bytes()[:2000]), "The", "not an .npz archive, or is truncated"),
    (lambda p: p.write_text("not a model\n"), "The", "not an .npz archive, or is truncated"),
    (lambda p: p.unlink(), "The", "not a readable model file"),
    (lambda p: rewrite(p, lambda a: a.pop("bnh")), "The", "lacks bnh"),
    (lambda p: rewrite(p, lambda a: a.update(vocabulary=a["vocabulary"][:-1])), "The",
     "Wrx is float64 (32, 53), but a vocabulary of 52"),
    (lambda p: rewrite(p, lambda a: a.update(hidden=np.array([16], dtype=object))), "The",
     "Object arrays cannot be loaded"),
    (lambda p: None, "The Zebra~", "prompt characters not in the vocabulary of model.npz: 'Z~'"),
])
def test_bad_model_or_prompt_is_one_error_line(saved, tmp_path, damage, prompt, message):
    model = tmp_path / "model.npz"
    model.write_bytes((saved / "model.npz").read_bytes())
    damage(model)
    proc = demo(tmp_path, "--load", "model.npz", "--prompt", prompt)
    assert proc.returncode != 0
    assert proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith("error: "), proc.stderr
    assert message in proc.stderr
