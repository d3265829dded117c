"""The training demo runs end to end and learns something."""

import math
import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("tqdm")
pytest.importorskip("matplotlib")

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo", "train.py")


def test_short_run_learns_and_writes_plot(tmp_path):
    png = tmp_path / "curve" / "loss.png"
    proc = subprocess.run(
        [sys.executable, DEMO, "--steps", "600", "--sample-length", "30",
         "--seed", "3", "--output", str(png)],
        capture_output=True, text=True, cwd=tmp_path, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "sample before training" in out and "sample after training" in out

    m = re.search(r"^final loss (\S+) \(uniform (\S+)\)$", out, re.MULTILINE)
    assert m, out
    final, uniform = float(m.group(1)), float(m.group(2))
    with open(os.path.join(os.path.dirname(DEMO), "corpus.txt")) as corpus:
        vocab = len(set(corpus.read()))
    assert uniform == pytest.approx(math.log(vocab), abs=1e-3)
    # Even a short run must get far past guessing uniformly.
    assert final < 0.6 * uniform

    assert png.stat().st_size > 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
