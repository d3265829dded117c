import os
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Whether the modules take their fast paths in this run: VELMORA_FAST_PATHS
# compiles them out at build time (./run general) and turns them off at import.
FAST_PATHS = os.environ.get("VELMORA_FAST_PATHS", "ON").lower() not in ("0", "off", "no", "false", "n")
# The interpreted renderings live at the top of the checkout; the package
# under test is the installed one (the sources sit under src/).
sys.path.insert(0, ROOT)


def last_entry(exc_info):
    """(file, line, name) of the innermost traceback entry of a raised exception."""
    entry = traceback.extract_tb(exc_info.tb)[-1]
    return entry.filename, entry.lineno, entry.name


def entries(exc_info):
    return [(e.filename, e.lineno, e.name) for e in traceback.extract_tb(exc_info.tb)]


def same_class(a, b):
    """Whether a and b are of one class, or of a compiled class and its
    interpreted rendering (velmora.nn.activation.Tanh, interpreted.activation.Tanh)."""
    ta, tb = type(a), type(b)
    return ta is tb or (
        ta.__qualname__ == tb.__qualname__
        and tb.__module__ == "interpreted." + ta.__module__.rpartition(".")[2])


def numeric_gradient(f, a, eps=1e-6):
    """Central differences of the scalar f() with respect to the float array a,
    which is perturbed in place and restored."""
    grad = np.zeros(a.shape)
    for i in np.ndindex(a.shape):
        old = a[i]
        a[i] = old + eps
        up = f()
        a[i] = old - eps
        down = f()
        a[i] = old
        grad[i] = (up - down) / (2 * eps)
    return grad


def traced(cls, log):
    """A subclass of cls that logs every attribute read and write into log."""

    class Traced(cls):
        def __getattribute__(self, name):
            log.append(("get", name))
            return super().__getattribute__(name)

        def __setattr__(self, name, value):
            log.append(("set", name))
            super().__setattr__(name, value)

    return Traced


class RecordingNumPy:
    """Stands in for the module's `np` global, logging each attribute taken."""

    def __init__(self, log):
        self._record = log  # not `log`, which would hide np.log

    def __getattr__(self, name):
        self._record.append(("np", name))
        return getattr(np, name)


def run_python(code, *args, env=None):
    """Run code in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ, PYTHONPATH=ROOT)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=300,
    )


@pytest.fixture
def python():
    return run_python


def pytest_configure(config):
    # The wheel's CI run names where the packages must come from, so that a
    # copy of the sources reachable on the path cannot pass for the wheel.
    expected = os.environ.get("VELMORA_INSTALLED_IN")
    if expected:
        import models
        import velmora

        for package in (velmora, models):
            if not os.path.abspath(package.__file__).startswith(os.path.join(expected, "")):
                raise pytest.UsageError(
                    f"{package.__name__} imported from {package.__file__}, not from {expected}")
