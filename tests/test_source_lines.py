"""Tracebacks and inspect show compiled code's statements, read from each
module's Python rendering installed beside it; import still loads the
extension, and the rendering never runs."""

import importlib
import inspect
import linecache
import os
import traceback

import numpy as np
import pytest

from conftest import ROOT

# (module, its source path, a call that fails in it, the function that fails,
# the failing line and its statement)
CASES = [
    ("velmora.nn.loss", "velmora/nn/loss.py",
     lambda m: m.SoftmaxCrossEntropy()(np.zeros((2, 3)), np.zeros((3, 3))),
     "SoftmaxCrossEntropy.forward", 54,
     "self.loss = np.sum(np.multiply(self.labels, -(shift - np.log(sums))), axis=1)"),
    ("velmora.sorvane", "velmora/sorvane.py",
     lambda m: m.RNNCell(3, 4)(np.zeros((2, 5)), np.zeros((2, 4))),
     "RNNCell.forward", 69,
     "h_t = self.activation.forward(self.W_ih @ x.T + self.b_ih[:, None]"
     " + self.W_hh @ h_prev_t.T + self.b_hh[:, None]).T"),
    ("velmora.quenlet", "velmora/quenlet.py",
     lambda m: m.GRUCell(3, 4).backward(np.ones(4)),
     "GRUCell.backward", 141, "dL_dz = delta * (self.hidden - self.n)"),
    ("velmora.nn.activation", "velmora/nn/activation.py",
     lambda m: m.Tanh().backward(np.ones(2)),
     "Tanh.backward", 63,
     'raise RuntimeError("Tanh.backward() called without state before forward()")'),
    ("velmora.nn.linear", "velmora/nn/linear.py",
     lambda m: m.Linear(2, 3)(np.ones(4)),
     "Linear.forward", 40, "return self.x @ self.W.T + self.b"),
    ("models.lintaro", "models/lintaro.py",
     lambda m: m.inference(object(), np.zeros((1, 3))),
     "inference", 83, "h = np.zeros(net.hidden_dim)"),
]
IDS = [case[0] for case in CASES]


def function(module, qualname):
    for part in qualname.split("."):
        module = getattr(module, part)
    return module


@pytest.mark.parametrize("name, path, fail, qualname, line, statement", CASES, ids=IDS)
def test_traceback_and_inspect_show_the_statement(name, path, fail, qualname, line, statement):
    module = importlib.import_module(name)
    try:
        fail(module)
    except Exception:
        text = traceback.format_exc()
    else:
        pytest.fail("no exception")
    assert f'  File "{path}", line {line}, in {name}.{qualname}\n    {statement}\n' in text
    code = function(module, qualname).__code__
    lines, first = inspect.getsourcelines(code)
    assert first == code.co_firstlineno
    assert lines[0].strip().startswith(f"def {code.co_name}(")
    assert lines[line - first].strip() == statement


@pytest.mark.parametrize("name, path", [case[:2] for case in CASES], ids=IDS)
def test_installed_rendering_is_the_interpreted_one_line_for_line(name, path):
    importlib.import_module(name)
    installed = linecache.getlines(path)
    with open(os.path.join(ROOT, "interpreted", os.path.basename(path))) as f:
        interpreted = f.readlines()
    assert len(installed) == len(interpreted)
    # Only the imports of other renderings differ: the installed copy names
    # the compiled modules, on the same lines.
    differ = [(i, c) for i, c in zip(interpreted, installed) if i != c]
    imports = {
        "velmora.sorvane": [("activation", "velmora.nn.activation")],
        "velmora.quenlet": [("activation", "velmora.nn.activation")],
        "models.lintaro": [("quenlet", "velmora.quenlet"), ("linear", "velmora.nn.linear")],
    }
    assert differ == [(f"from interpreted.{rendering} import *\n", f"from {compiled} import *\n")
                      for rendering, compiled in imports.get(name, [])]


def test_import_loads_the_extensions_and_never_runs_a_rendering(python):
    result = python(
        """
        import importlib, importlib.machinery, inspect, os, sys, traceback

        ran = []
        sys.addaudithook(lambda event, args: event == "exec" and ran.append(args[0].co_filename))
        renderings = []
        for name in ("velmora.nn.activation", "velmora.nn.linear", "velmora.nn.loss",
                     "velmora.sorvane", "velmora.quenlet", "models.lintaro"):
            module = importlib.import_module(name)
            assert isinstance(module.__spec__.loader, importlib.machinery.ExtensionFileLoader)
            assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
            rendering = os.path.join(os.path.dirname(module.__file__), name.rpartition(".")[2] + ".py")
            assert os.path.isfile(rendering), rendering
            renderings.append(os.path.realpath(rendering))
            # Each function's source, read from the rendering.
            for value in vars(module).values():
                for f in [value, *vars(value).values()] if isinstance(value, type) else [value]:
                    if getattr(f, "__module__", None) == name and hasattr(f, "__code__"):
                        assert inspect.getsource(f.__code__).lstrip().startswith("def ")
        ran = {os.path.realpath(file) for file in ran}
        print([rendering in ran for rendering in renderings])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[False, False, False, False, False, False]\n"
