"""The life of every compiled module: failed and repeated imports, reloads,
other interpreters, threads, garbage collection and interpreter exit."""

import importlib
import sys

import pytest

# (module, source path, line of its first statement, a class it defines)
MODULES = [
    ("velmora.nn.loss", "velmora/nn/loss.py", 4, "SoftmaxCrossEntropy"),
    ("velmora.sorvane", "velmora/sorvane.py", 1, "RNNCell"),
    ("velmora.quenlet", "velmora/quenlet.py", 1, "GRUCell"),
    ("models.lintaro", "models/lintaro.py", 1, "CharacterPredictor"),
]
NAMES = [m[0] for m in MODULES]


@pytest.mark.parametrize("name, path, line, cls", MODULES, ids=NAMES)
def test_failed_import_then_a_successful_one(python, name, path, line, cls):
    result = python(
        f"""
        import importlib, sys, traceback

        class NoNumpy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy":
                    raise ModuleNotFoundError("No module named 'numpy'", name="numpy")

        sys.meta_path.insert(0, NoNumpy())
        try:
            importlib.import_module({name!r})
        except ModuleNotFoundError as e:
            for entry in traceback.extract_tb(e.__traceback__):
                if entry.filename == {path!r}:
                    print(entry.filename, entry.lineno, entry.name)
        assert {name!r} not in sys.modules
        sys.meta_path.pop(0)
        module = importlib.import_module({name!r})
        print(module.np.__name__, module.{cls}.__module__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"{path} {line} init {name}", f"numpy {name}"]


@pytest.mark.parametrize("name", NAMES)
def test_reload_and_reimport_give_the_same_module(name):
    module = importlib.import_module(name)
    functions = dict(vars(module))
    try:
        del sys.modules[name]
        again = importlib.import_module(name)
        assert again is module and sys.modules[name] is module
        assert importlib.reload(again) is module
        assert dict(vars(module)) == functions  # nothing ran again
    finally:
        sys.modules[name] = module


@pytest.mark.parametrize("name", NAMES)
def test_reimports_each_hold_the_module(python, name):
    # Every re-import after removal owns what it returns: the count stays.
    result = python(
        f"""
        import importlib, sys
        module = importlib.import_module({name!r})

        def reimport():
            del sys.modules[{name!r}]
            assert importlib.import_module({name!r}) is module

        reimport()
        count = sys.getrefcount(module)
        for _ in range(100):
            reimport()
        print(sys.getrefcount(module) - count)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"


@pytest.mark.parametrize("name", NAMES)
def test_execution_never_calls_a_replaced_import(python, name):
    # The interpreted module's import statements would call it; compiled ones
    # go to the import machinery, and so must every other step of execution.
    result = python(
        f"""
        import builtins, importlib.util, sys
        for other in ["velmora.nn.activation", "velmora.nn.linear", "velmora.quenlet"]:
            if other != {name!r}:
                importlib.import_module(other)
        spec = importlib.util.find_spec({name!r})
        module = importlib.util.module_from_spec(spec)
        # Not every NumPy loads it: the first import of a Python module runs
        # that module's own import statements.
        sys.modules.pop("importlib.machinery", None)
        real, calls = builtins.__import__, []

        def spy(*args, **kwargs):
            calls.append(args[0])
            return real(*args, **kwargs)

        builtins.__import__ = spy
        try:
            spec.loader.exec_module(module)
        finally:
            builtins.__import__ = real
        print(calls)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


@pytest.mark.parametrize("name", NAMES)
def test_second_interpreter_is_refused(python, name):
    # A subinterpreter that shares the main GIL reaches the module's own guard.
    result = python(
        f"""
        import _interpreters
        import {name}
        interp = _interpreters.create("legacy")
        error = _interpreters.exec(interp, "import {name}")
        _interpreters.destroy(interp)
        print(error.type.__name__, error.msg, sep=": ")
        import {name}  # still usable here
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "ImportError: Interpreter change detected - this module can only be loaded "
        "into one interpreter per process."
    )


def test_threads_import_and_call_at_once(python):
    # Frequent switches put threads in the middle of each other's calls,
    # first imports included.
    result = python(
        """
        import importlib, sys, threading, traceback
        import numpy as np

        sys.setswitchinterval(1e-6)
        THREADS, ROUNDS = 8, 150
        start = threading.Barrier(THREADS)
        shared = {}
        problems = []

        def work(index):
            try:
                start.wait()
                loss = importlib.import_module("velmora.nn.loss")
                sorvane = importlib.import_module("velmora.sorvane")
                quenlet = importlib.import_module("velmora.quenlet")
                lintaro = importlib.import_module("models.lintaro")
                s = shared.setdefault("s", loss.SoftmaxCrossEntropy())
                p = shared.setdefault("p", lintaro.CharacterPredictor(2, 3, 4))
                rnn, gru = sorvane.RNNCell(2, 3), quenlet.GRUCell(2, 3)
                x = np.ones((4, 2))
                for _ in range(ROUNDS):
                    s(np.ones((2, 3)), np.eye(3)[:2]); s.backward()
                    h = rnn(x, np.zeros((4, 3)))
                    rnn.backward(np.ones((4, 3)), h, x, np.zeros((4, 3)))
                    gru.forward(np.ones(2), np.zeros(3)); gru.backward(np.ones(3))
                    lintaro.inference(p, np.ones((3, 2)))
                    for bad in (lambda: s.forward(x), lambda: gru.forward(x, x),
                                lambda: lintaro.inference(p, 5), lambda: s.forward(x, y=x, z=x)):
                        try:
                            bad()
                        except (TypeError, ValueError, AttributeError, AssertionError) as e:
                            traceback.format_exception(e)
            except BaseException:
                problems.append(traceback.format_exc())

        threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(problems or "ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_garbage_collection_and_exit(python):
    result = python(
        """
        import gc, os, weakref
        import numpy as np
        import velmora.nn.loss as loss, velmora.sorvane as sorvane
        import velmora.quenlet as quenlet, models.lintaro as lintaro

        def collected(make):
            ref = weakref.ref(make())
            gc.collect()
            return ref() is None

        def predictor_in_cycles():
            p = lintaro.CharacterPredictor(2, 3, 4)
            p.me, p.forward_of, p.gru.owner = p, p.forward, p
            return p

        def subclass_in_cycles():
            class Sub(loss.SoftmaxCrossEntropy):
                pass
            s = Sub()
            s(np.ones((1, 2)), np.ones((1, 2)))
            s.cls, Sub.instance = Sub, s
            return Sub

        def function_in_cycles():
            f = vars(loss.Criterion)["derivative"]
            del loss.Criterion.derivative
            f.me, f.note = f, weakref.ref(f)
            return f

        def class_out_of_the_module():
            cls = sorvane.RNNCell
            del sorvane.RNNCell
            cls(2, 3).cls = cls
            return cls

        print([collected(make) for make in (predictor_in_cycles, subclass_in_cycles,
                                            function_in_cycles, class_out_of_the_module)])

        class Late:
            # Runs while the interpreter clears the modules' globals at exit,
            # when little but what it holds itself is left.
            def __del__(self, write=os.write, np=np, lintaro=lintaro):
                for call in (lambda: self.s(np.zeros((1, 2)), np.eye(2)[:1]),
                             lambda: self.gru(np.ones(2), np.zeros(3)),
                             lambda: lintaro.inference(self.p, np.ones((2, 2)))):
                    try:
                        call()
                    except Exception:
                        pass
                    write(1, b"called at exit\\n")

        late = Late()
        late.s, late.gru = loss.SoftmaxCrossEntropy(), quenlet.GRUCell(2, 3)
        late.p, late.globals = lintaro.CharacterPredictor(2, 3, 4), vars(quenlet)
        quenlet.late = lintaro.late = late  # a cycle through the module's globals
        del late
        """,
        "-X", "dev",
        env={"PYTHONMALLOC": "debug"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.splitlines() == ["[True, True, True, True]"] + ["called at exit"] * 3
