"""Smoke test of the benchmark harness: it runs and prints its table.

Times are never checked: they depend on the machine and its load.
"""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rows(text):
    """Table rows as lists of stripped cells, header and rule included."""
    return [[c.strip() for c in line.strip().strip("|").split("|")] for line in text.splitlines() if line.startswith("|")]


def test_quick_loss_cases(tmp_path):
    md = tmp_path / "bench.md"
    proc = subprocess.run(
        [sys.executable, os.path.join(ROOT, "bench", "run.py"), "--quick", "--filter", "loss", "--steps", "200",
         "--markdown", str(md)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    table = rows(proc.stdout)
    assert table[0] == ["case", "compiled", "interpreted", "compiled / interpreted"]

    (new,) = [r for r in table if "`SoftmaxCrossEntropy()`" in r[0]]
    assert len(new) == 4
    for cell in new[1:3]:
        value, unit = cell.split()
        assert float(value) > 0 and unit in ("ns", "µs", "ms", "s")
    assert float(new[3]) > 0

    labels = [r[0] for r in table]
    assert any("SoftmaxCrossEntropy forward+backward, 4 x 10" in label for label in labels)
    # The filter keeps the cell cases out.
    assert not any("RNNCell" in label or "GRUCell" in label or "init_weights" in label for label in labels)
    # Memory rows for both sides of the loss step.
    sides = {r[1] for r in table if len(r) == 5 and r[0].startswith("SoftmaxCrossEntropy")}
    assert sides == {"compiled", "interpreted"}
    # Results of the two sides agree, so no note says otherwise.
    assert "differ" not in proc.stdout

    assert md.read_text() == proc.stdout
