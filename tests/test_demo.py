"""The training demo learns, measures itself on whole documents it never
trained on, keeps the best weights it saw in a file that samples again
without training, and refuses bad arguments before it trains."""

import math
import os
import re
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("tqdm")
pytest.importorskip("matplotlib")

from velmora.nn.linear import Linear  # noqa: E402
from velmora.nn.loss import SoftmaxCrossEntropy  # noqa: E402

from bench import demo_update_before  # noqa: E402
from demo import baselines, corpus, modelfile, sampling, training  # noqa: E402  (after the skips)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The small corpus the tests train on, so that none builds the default one.
FABLES = os.path.join(ROOT, "demo", "corpus.txt")
BEST = re.compile(r"^best held-out loss (\S+) after (\d+) updates \(saved\)$", re.MULTILINE)
FINAL = re.compile(r"^final loss after (\d+) updates: held-out (\S+), ", re.MULTILINE)
BASELINES = re.compile(r"^on the same held-out text: uniform guess (\S+), "
                       r"letter frequencies (\S+), letter pairs ([^,]+), "
                       r"count table, \d-character contexts (\S+)$", re.MULTILINE)
# What ./run demo runs, from any folder.
COMMAND = [sys.executable, "-m", "demo"]
ENV = {**os.environ, "PYTHONPATH": ROOT}


def demo(cwd, *args):
    return subprocess.run([*COMMAND, *args], capture_output=True, text=True,
                          cwd=cwd, env=ENV, timeout=120)


def figures(out):
    (best, best_step), (final_step, final) = BEST.search(out).groups(), FINAL.search(out).groups()
    return (float(best), int(best_step), int(final_step), float(final),
            *map(float, BASELINES.search(out).groups()))


@pytest.fixture(scope="module")
def fables_run(tmp_path_factory):
    """A run on the fables long enough for the held-out loss to pass its
    minimum and rise, saved under a name without .npz."""
    where = tmp_path_factory.mktemp("fables")
    proc = demo(where, "--corpus", FABLES, "--window", "25", "--steps", "1000",
                "--eval-every", "50", "--patience", "100", "--lr", "0.02", "--sample-length", "30",
                "--output", "curve/loss.png", "--save", "model")
    assert proc.returncode == 0, proc.stderr
    return where, proc.stdout


def test_run_learns_and_writes_plot_and_model(fables_run):
    where, out = fables_run
    assert "sample before training" in out and "sample from the best weights" in out
    best, _, _, _, uniform, frequencies, pairs, table = figures(out)
    with open(FABLES) as corpus:
        vocab = sorted(set(corpus.read()))
    assert uniform == pytest.approx(math.log(len(vocab)), abs=1e-3)
    assert table < pairs < frequencies < uniform
    # On text it never saw, the model must beat counting letters.
    assert best < frequencies

    assert (where / "curve" / "loss.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # np.savez adds .npz, and the path printed is the one written.
    assert "model saved to model.npz\n" in out and not (where / "model").exists()
    with np.load(where / "model.npz", allow_pickle=False) as f:
        assert list(f["vocabulary"]) == vocab


def test_saved_weights_are_the_best_seen(fables_run):
    where, out = fables_run
    best, best_step, final_step, final = figures(out)[:4]
    # Otherwise the last weights would pass for the best.
    assert best_step < final_step and final > best + 0.01

    net, chars, hyper = modelfile.load_model(where / "model.npz")
    assert hyper["steps"] == best_step
    split = corpus.load_corpus(FABLES, hyper["window"])
    held = np.array([chars.index(c) for c in split.held_out])
    assert training.corpus_loss(net, np.eye(len(chars)), held) == pytest.approx(best, abs=5e-4)


def test_held_out_documents_are_whole_and_never_trained_on(tmp_path):
    # Twenty documents of one length: which are held out then depends only on
    # their number, so the held-out ones can be written to break the
    # alternation that the others teach.
    names = [f"{i:02d}" for i in range(20)]
    _, held = corpus.hold_out([name + "x" * 62 for name in names])
    held = {d[:2] for d in held}
    assert 1 <= len(held) <= 3
    # Documents are separated by two blank lines and hold two paragraphs each.
    docs = [f"{name}\n\n" + ("a" * 60 if name in held else "ab" * 30) for name in names]
    repeat = docs[names.index(min(held))]
    (tmp_path / "ab.txt").write_text("\n\n\n".join(docs + [repeat]) + "\n")

    split = corpus.load_corpus(tmp_path / "ab.txt", 25)
    assert split.repeats == 1 and split.documents == 20
    assert sorted(split.held_out.split("\n\n\n")) == [d for d in docs if d[:2] in held]
    assert "aa" not in split.train

    proc = demo(tmp_path, "--corpus", "ab.txt", "--prompt", "a", "--steps", "300",
                "--window", "25", "--hidden", "16", "--sample-length", "5")
    assert proc.returncode == 0, proc.stderr
    training = float(re.search(r"training \(running mean\) (\S+)$", proc.stdout, re.M)[1])
    # A model that never saw the held-out documents expects "b" after each "a" there.
    assert training < 0.3 and figures(proc.stdout)[3] > 1


def test_default_corpus_is_standard_library_docstrings_read_without_importing(
        tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = set(sys.modules)
    path = corpus.stdlib_corpus()
    # Importing them all would run modules that act when imported.
    assert not {"this", "antigravity"} & set(sys.modules) - before
    split = corpus.load_corpus(path, 25)
    assert len(split.train) + len(split.held_out) >= 200_000 and split.repeats == 0
    assert split.held_documents > 50

    # Later runs read the cache.
    monkeypatch.setattr(corpus, "stdlib_docstrings", None)
    assert corpus.stdlib_corpus() == path


@pytest.mark.parametrize("args, message", [
    (["--steps", "0"], "argument --steps: needs a positive integer, not '0'"),
    (["--steps", "1e3"], "argument --steps: needs a positive integer, not '1e3'"),
    (["--hidden", "0"], "argument --hidden: needs a positive integer"),
    (["--window", "-3"], "argument --window: needs a positive integer"),
    (["--eval-every", "0"], "argument --eval-every: needs a positive integer"),
    (["--patience", "0"], "argument --patience: needs a positive integer"),
    (["--sample-length", "0"], "argument --sample-length: needs a positive integer"),
    (["--lr", "-1"], "argument --lr: needs a finite number above 0, not '-1'"),
    (["--lr", "nan"], "argument --lr: needs a finite number above 0, not 'nan'"),
    (["--clip", "inf"], "argument --clip: needs a finite number above 0"),
    (["--temperature", "-0.6"], "argument --temperature: needs a finite number, 0 or above"),
    (["--temperature", "nan"], "argument --temperature: needs a finite number, 0 or above"),
    (["--seed", "-1"], "argument --seed: needs an integer from 0 to 4294967295"),
    (["--shuffle"], "unrecognized arguments: --shuffle"),
    (["--output", "loss.txt"], "cannot write the loss curve to loss.txt: its extension"),
    (["--output", "file/loss.png"], "cannot write the loss curve to file/loss.png: file is not a folder"),
    (["--save", "file/m"], "cannot write the model to file/m.npz: file is not a folder"),
    (["--corpus", "missing.txt"], "cannot read the corpus missing.txt: No such file or directory"),
    (["--corpus", "latin1.txt"], "latin1.txt is not UTF-8 text (invalid continuation byte at byte 3)"),
    (["--corpus", "file"], "file needs at least two different documents or paragraphs"),
    (["--window", "5000"], "too short: 4331 characters to train on need 5001 for a window of 5000"),
    (["--prompt", "The Zebra~"], "prompt characters not in the vocabulary of"),
    # An unset variable must not mean a default path, a hidden file or a full run.
    (["--load", ""], "argument --load: needs a path, not ''"),
    (["--corpus", ""], "argument --corpus: needs a path, not ''"),
    (["--save", ""], "argument --save: needs a path, not ''"),
    (["--output", ""], "argument --output: needs a path, not ''"),
    (["--resume", ""], "argument --resume: needs a path, not ''"),
    (["--output", "folder"], "cannot write the loss curve to folder: it is a folder"),
    (["--save", "folder/"], "cannot write the model to folder/: it is a folder"),
    (["--hidden", "1000000"], "--hidden 1000000 and --window 50 need about 268,248.0 GiB of memory"),
    (["--dropout", "1"], "argument --dropout: needs a number from 0 up to but not 1, not '1'"),
    (["--resume", "file"], "file is not an .npz archive"),
    (["--resume", "c.npz", "--load", "m.npz"], "argument --load: not allowed with argument --resume"),
])
def test_bad_argument_is_refused_in_one_line_before_training(tmp_path, args, message):
    (tmp_path / "file").write_text("one paragraph\n")
    (tmp_path / "folder").mkdir()
    (tmp_path / "latin1.txt").write_bytes("caf\xe9 cr\xe8me\n\nbr\xfbl\xe9e\n".encode("latin-1"))
    proc = demo(tmp_path, "--corpus", FABLES, *args)
    assert proc.returncode != 0
    assert proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith("error: "), proc.stderr
    assert message in proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["file", "folder", "latin1.txt"]
    assert os.listdir(tmp_path / "folder") == []


TRAIN = """
    import sys
    import numpy as np
    sys.path.insert(0, {root!r})
    from demo.cli import main
    from models.lintaro import inference
    net = main(["--steps", "300", "--hidden", "32", "--window", "20", "--lr", "0.02",
                "--seed", "5", "--sample-length", "3", "--save", "model.npz",
                "--corpus", {fables!r}])
    np.random.seed(1)
    inputs = np.eye(net.num_classes)[np.random.randint(net.num_classes, size=60)]
    np.save("inputs.npy", inputs)
    np.save("trained.npy", inference(net, inputs))
"""

LOAD = """
    import sys
    import numpy as np
    sys.path.insert(0, {root!r})
    from demo.modelfile import GRU_PARAMS, load_model
    from models.lintaro import CharacterPredictor, inference
    net, chars, hyper = load_model("model.npz")
    assert type(net) is CharacterPredictor, type(net)
    assert hyper == dict(hidden=32, window=20, steps=300, lr=0.02, clip=5.0, seed=5), hyper
    with np.load("model.npz") as f:
        for name in GRU_PARAMS:
            assert np.array_equal(getattr(net.gru, name), f[name]), name
    np.save("loaded.npy", inference(net, np.load("inputs.npy")))
"""


def script(code, cwd):
    """Run code, which may import the demo package, in a new interpreter."""
    code = textwrap.dedent(code).format(root=ROOT, fables=FABLES)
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


def test_greedy_sampling_is_deterministic_and_takes_the_most_likely(saved):
    samples = set()
    for seed in ("1", "2"):
        proc = demo(saved, "--load", "model.npz", "--prompt", "The Fox", "--sample-length", "30",
                    "--temperature", "0", "--seed", seed)
        assert proc.returncode == 0, proc.stderr
        assert "training" not in proc.stdout + proc.stderr
        samples.add(proc.stdout.split("--- sample ---\n", 1)[1][:-2])
    assert len(samples) == 1

    # Scoring the whole text so far through inference must agree with each draw.
    from models.lintaro import inference

    net, chars, _ = modelfile.load_model(saved / "model.npz")
    expected = "The Fox"
    for _ in range(30):
        scores = inference(net, np.eye(len(chars))[[chars.index(c) for c in expected]])
        expected += chars[int(np.argmax(scores[-1]))]
    assert samples == {expected}


def test_longest_copy_finds_the_longest_stretch_in_the_source():
    assert sampling.longest_copy("xx the cat sat", "a cat sat on the mat") == " cat sat"
    assert sampling.longest_copy("zzz", "abc") == ""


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
    (lambda p: rewrite(p, lambda a: a["Wnh"].__setitem__((1, 2), np.nan)), "The",
     "Wnh holds values that are not finite numbers"),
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


@pytest.mark.parametrize("args, message", [
    (["--hidden", "16"], "its model has 32 hidden units, not the 16 --hidden asks for"),
    (["--corpus", "other.txt"], "give the --corpus it was trained on"),
])
def test_resume_refuses_a_checkpoint_that_contradicts_the_arguments(saved, args, message):
    (saved / "other.txt").write_text("A text\n\nof other documents than the fables.\n")
    proc = demo(saved, "--resume", "model.checkpoint.npz", "--corpus", FABLES, *args)
    assert proc.returncode != 0 and proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and message in proc.stderr, proc.stderr


def test_tiny_temperature_samples_the_greedy_choice_and_a_huge_one_works(saved):
    samples = {}
    for temperature in ("0", "1e-320", "1e300"):
        proc = demo(saved, "--load", "model", "--prompt", "The Fox", "--sample-length", "30",
                    "--temperature", temperature)
        assert proc.returncode == 0, proc.stderr
        samples[temperature] = proc.stdout.split("--- sample ---\n", 1)[1]
    assert samples["1e-320"] == samples["0"] != samples["1e300"]


def test_diverging_training_stops_with_one_line_and_keeps_the_best_finite_weights(tmp_path):
    proc = demo(tmp_path, "--corpus", FABLES, "--lr", "1e308", "--hidden", "8",
                "--sample-length", "5")
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1].startswith("error: the training loss at update ")
    assert "Warning" not in proc.stderr
    net, _, hyper = modelfile.load_model(tmp_path / "out" / "model.npz")
    assert hyper["steps"] == 0  # the only weights measured, the untrained ones


def interrupted(cwd, signals, *args):
    """Run the demo with args, send it signals once its progress bar shows
    an update made, and return (exit status, stdout, stderr)."""
    proc = subprocess.Popen([*COMMAND, *args], cwd=cwd, env=ENV, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = ""
    while not re.search(r"\| *[1-9]\d*/\d+ \[", seen):
        chunk = os.read(proc.stderr.fileno(), 4096).decode()
        assert chunk, "the demo ended before training"
        seen += chunk
    for signum in signals:
        proc.send_signal(signum)
    out, err = proc.communicate(timeout=120)
    return proc.returncode, out, seen + err


INTERRUPTED = ["--corpus", FABLES, "--hidden", "16", "--window", "25", "--steps", "3000",
               "--eval-every", "250", "--patience", "100", "--dropout", "0.1",
               "--sample-length", "20"]


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    where = tmp_path_factory.mktemp("uninterrupted")
    proc = demo(where, *INTERRUPTED)
    assert proc.returncode == 0, proc.stderr
    return where, proc.stdout


def same_arrays(a, b):
    with np.load(a) as fa, np.load(b) as fb:
        return sorted(fa.files) == sorted(fb.files) and all(
            fa[k].tobytes() == fb[k].tobytes() for k in fa.files if k != "elapsed")


@pytest.mark.parametrize("signals, status", [
    ([signal.SIGINT], 130),
    ([signal.SIGTERM], 143),
])
def test_interrupt_saves_the_run_and_resume_ends_as_if_never_stopped(
        tmp_path, uninterrupted, signals, status):
    code, out, err = interrupted(tmp_path, signals, *INTERRUPTED)
    assert code == status
    assert "Traceback" not in err
    last = err.splitlines()[-1]
    assert re.fullmatch(rf"{signals[0].name}: stopped after \d+ updates; .* saved to "
                        r"out/model.npz, loss curve to out/loss.png; continue with "
                        r"--resume out/model.checkpoint.npz", last), last
    assert (tmp_path / "out" / "loss.png").read_bytes()[:4] == b"\x89PNG"
    modelfile.load_model(tmp_path / "out" / "model.npz")
    assert [f for f in os.listdir(tmp_path / "out") if f.endswith(".part")] == []

    proc = demo(tmp_path, *INTERRUPTED, "--resume", "out/model.checkpoint.npz")
    assert proc.returncode == 0, proc.stderr
    where, out = uninterrupted
    for name in ("model.npz", "model.checkpoint.npz"):
        assert same_arrays(tmp_path / "out" / name, where / "out" / name), name
    # The samples too: the generators went on from where they were.
    assert proc.stdout.split("--- sample from")[1] .split("training took")[0] == \
        out.split("--- sample from")[1].split("training took")[0]


def test_interrupted_sampling_ends_in_one_line_without_a_traceback(saved):
    proc = subprocess.Popen([*COMMAND, "--load", "model", "--sample-length", "10000000"],
                            cwd=saved, env=ENV, text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    assert proc.stdout.readline().startswith("model model.npz")
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130 and err.strip() == "SIGINT: stopped; nothing was saved"


def test_a_second_interrupt_quits_at_once_without_a_traceback(tmp_path):
    code, _, err = interrupted(tmp_path, [signal.SIGINT, signal.SIGINT], *INTERRUPTED)
    assert code == 130 and "Traceback" not in err


@pytest.mark.parametrize("vocab, held_out, expected", [
    # Training text "abab", a context of one character: n(a) = n(b) = 1.
    # P(a) = (2 + 2/2) / (4 + 2) = 1/2; P(a|a) = (0 + 1/2) / (2 + 1) = 1/6;
    # P(b|a) = (2 + 1/2) / 3 = 5/6.
    (2, "aab", (math.log(6) + math.log(6 / 5)) / 2),
    # With a third letter never seen: P(b) = (2 + 2/3) / 6 = 4/9, P(c) = (2/3) / 6 = 1/9;
    # P(b|a) = (2 + 4/9) / 3 = 22/27; P(c|b) = (0 + 1/9) / (1 + 1) = 1/18.
    (3, "abc", (math.log(27 / 22) + math.log(18)) / 2),
])
def test_count_table_interpolates_witten_bell_as_worked_out_by_hand(vocab, held_out, expected):
    codes = {"a": 0, "b": 1, "c": 2}
    table = baselines.CountTable(np.array([0, 1, 0, 1]), vocab, 1)
    assert table.loss(np.array([codes[c] for c in held_out])) == pytest.approx(expected, rel=1e-12)


def test_restored_steps_give_the_weights_of_recomputed_ones_bit_for_bit():
    vocab, hidden, window = 30, 12, 9
    np.random.seed(3)
    model = training.Model(vocab, hidden)
    np.random.seed(3)
    cell = training.init_cell(vocab, hidden)
    proj = Linear(hidden, vocab)
    params = [p for p, _ in demo_update_before.params_and_grads(cell, proj)]
    opt = demo_update_before.Adam(params, 0.01)
    rows, text = np.eye(vocab), np.random.default_rng(4).integers(0, vocab, 40 * window + 1)
    h_model = h_cell = np.zeros(hidden)
    for i in range(40):
        chars = text[i * window:(i + 1) * window + 1]
        xs, ys = rows[chars[:-1]], rows[chars[1:]]
        # A small limit, so that clipping acts too.
        loss_model, h_model = model.update(xs, ys, h_model, 0.02, 0.5)
        loss_cell, h_cell = demo_update_before.update(cell, proj, SoftmaxCrossEntropy(), opt, xs, ys,
                                                      h_cell, 0.02, 0.5)
        assert loss_model == loss_cell
    assert h_model.tobytes() == h_cell.tobytes()
    for a, b in zip(model.params, params):
        assert a.tobytes() == b.tobytes()
