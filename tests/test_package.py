"""What an installed distribution tells its user about itself."""

import importlib.metadata
import subprocess
import sys

import pytest
from packaging.requirements import Requirement

import velmora


def test_version_is_the_distribution_version():
    assert velmora.__version__ == importlib.metadata.version("velmora")
    assert all(part.isdigit() for part in velmora.__version__.split("."))


def test_requires_the_numpy_tested():
    """The oldest NumPy accepted is the one CI tests: the first for Python 3.13."""
    requirements = [Requirement(r) for r in importlib.metadata.requires("velmora")]
    (numpy,) = [r for r in requirements if r.name == "numpy"]
    assert not numpy.specifier.contains("2.0.2")
    assert numpy.specifier.contains("2.1.0")


def test_licence_in_the_metadata():
    distribution = importlib.metadata.distribution("velmora")
    assert distribution.metadata["License-Expression"] == "BSD-3-Clause"
    assert distribution.metadata.get_all("License-File") == ["LICENSE"]
    (licence,) = [f for f in distribution.files if f.name == "LICENSE"]
    text = licence.read_text()
    assert text.startswith("BSD 3-Clause License\n")
    assert "Copyright (c) 2026, The velmora developers" in text


# What a user writes: every public class and function, with the types mypy
# infers for what they return.
USER_SCRIPT = """
import numpy as np
from numpy.typing import NDArray

from models.lintaro import CharacterPredictor, inference
from velmora.nn.activation import Sigmoid, Tanh
from velmora.nn.linear import Linear
from velmora.nn.loss import Criterion, SoftmaxCrossEntropy
from velmora.quenlet import GRUCell
from velmora.sorvane import RNNCell


def step() -> float:
    crit: Criterion = SoftmaxCrossEntropy()
    loss = crit(np.zeros((4, 10)), np.eye(10)[[1, 2, 3, 4]])
    assert isinstance(crit, SoftmaxCrossEntropy)
    grad: NDArray[np.float64] = crit.backward()

    rnn = RNNCell(3, 4)
    h = rnn(np.zeros((2, 3)), np.zeros((2, 4)))
    dx, dh = rnn.backward(np.ones((2, 4)), h, np.zeros((2, 3)), np.zeros((2, 4)))
    rnn.zero_grad()

    gru = GRUCell(3, 4)
    h1 = gru(np.zeros(3), np.zeros(4))
    dx1, dh1 = gru.backward(np.ones(4))

    sigmoid, tanh = Sigmoid(), Tanh()
    s = sigmoid.forward(np.zeros(4))
    t = tanh.forward(np.zeros(4))
    ds = sigmoid.backward(np.ones(4)) + tanh.backward(np.ones(4), state=t)

    layer = Linear(4, 5)
    y = layer(np.zeros((1, 4)))
    dy = layer.backward(np.ones((1, 5)))
    weights: NDArray[np.float64] = layer.W + layer.dW

    net = CharacterPredictor(3, 4, 5)
    net.init_rnn_weights(gru.Wrx, gru.Wzx, gru.Wnx, gru.Wrh, gru.Wzh, gru.Wnh,
                         gru.brx, gru.bzx, gru.bnx, gru.brh, gru.bzh, gru.bnh)
    logits, h2 = net(np.zeros(3), np.zeros(4))
    scores: NDArray[np.float64] = inference(net, np.zeros((6, 3)))
    total: float = float(loss.sum() + grad.sum() + dx.sum() + dh.sum() + dx1.sum() + dh1.sum())
    return total + float(s.sum() + ds.sum() + y.sum() + dy.sum() + weights.sum()
                         + logits.sum() + h2.sum() + scores.sum())


print(step())
"""


def test_mypy_strict_accepts_a_user_script(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed here")
    script = tmp_path / "user.py"
    script.write_text(USER_SCRIPT)
    # Run where no copy of the sources is in reach: the installed package is checked.
    ran = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                         text=True)
    assert ran.returncode == 0, ran.stderr
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         str(script)],
        cwd=tmp_path, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
