"""The benchmark harness: it runs and prints its table, and its baseline side
drives the plain-NumPy collaborators through its own copies of the renderings.

Times are never checked: they depend on the machine and its load.
"""

import os
import subprocess
import sys
import traceback

import numpy as np
import pytest

import interpreted.quenlet
import velmora.nn.linear
from bench import instructions, plain, run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rows(text):
    """Table rows as lists of stripped cells, header and rule included."""
    return [[c.strip() for c in line.strip().strip("|").split("|")] for line in text.splitlines() if line.startswith("|")]


def bench(*args):
    proc = subprocess.run(
        [sys.executable, os.path.join(ROOT, "bench", "run.py"), "--quick", "--steps", "200", *args],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_quick_loss_cases(tmp_path):
    md = tmp_path / "bench.md"
    stdout = bench("--filter", "loss", "--markdown", str(md))
    table = rows(stdout)
    floor, _ = run.load_floor()
    floor_columns = ["nopython", "compiled / nopython"] if floor else []
    assert table[0] == ["case", "compiled", "baseline", "interpreted", "compiled / baseline",
                        "compiled / interpreted", *floor_columns]

    (new,) = [r for r in table if "`SoftmaxCrossEntropy()`" in r[0]]
    assert len(new) == len(table[0])
    for cell in new[1:4]:
        value, unit = cell.split()
        assert float(value) > 0 and unit in ("ns", "µs", "ms", "s")
    assert float(new[4]) > 0 and float(new[5]) > 0

    (step,) = [r for r in table if r[0] == "small step: SoftmaxCrossEntropy forward+backward, 4 x 10"]
    if floor:
        assert float(step[7]) > 0 and new[6:] == ["", ""]

    labels = [r[0] for r in table]
    # The filter keeps the cell cases out.
    assert not any("RNNCell" in label or "GRUCell" in label or "init_weights" in label for label in labels)
    # Memory rows for both sides of the loss step.
    sides = {r[1] for r in table if len(r) == 5 and r[0].startswith("SoftmaxCrossEntropy")}
    assert sides == {"compiled", "interpreted"}
    # Results of the sides agree, so no note says otherwise.
    assert "differ" not in stdout

    assert md.read_text() == stdout


@pytest.mark.parametrize("label", [c.label for c in run.CASES if c.floor])
def test_nopython_steps_agree_with_the_renderings(label):
    pytest.importorskip("numba")
    pytest.importorskip("scipy")
    floor, note = run.load_floor()
    assert note is None
    sides, _ = run.load_sides()
    (case,) = [c for c in run.CASES if c.label == label]
    rendered = run.namespace(case, sides["interpreted"])
    stmt, floor_ns = run.floor_namespace(case, floor, sides)
    # Two steps, so that the gradients must be added into, not replaced.
    for _ in range(2):
        exec(case.stmt, rendered)
        exec(stmt, floor_ns)
    assert run.check_floor(case, rendered, floor_ns) == []
    # Every gradient, beyond those the benchmark compares.
    gradients = vars(floor_ns["cell"]) if "cell" in floor_ns else {}
    assert all(run.close(array, getattr(rendered["cell"], name)) for name, array in gradients.items())


def test_without_numba_the_nopython_side_is_skipped_with_a_note(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "numba", None)  # what `import numba` then raises ImportError for
    monkeypatch.delitem(sys.modules, "bench.nopython", raising=False)
    assert run.main(["--quick", "--filter", "4 x 10", "--steps", "10"]) == 0
    stdout = capsys.readouterr().out
    assert "- skipped the nopython side: Numba, with SciPy for its BLAS, is not importable" in stdout
    assert len(rows(stdout)[0]) == 6


def test_demo_update_at_27af98f_and_now_give_the_same_weights():
    stdout = bench("--filter", "the demo's update")
    assert "the weights after 20 updates agree bit for bit" in stdout
    (row,) = [r for r in rows(stdout) if r[0].startswith("the demo's update")]
    assert row[3].endswith("x") and float(row[3][:-1]) > 0
    assert "differ" not in stdout


def tanh_rounding_otherwise(self, grad, state=None):
    s = self.state if state is None else state
    return grad - grad * s**2


@pytest.mark.parametrize("label, tanh_backward, notes", [
    # Tanh gives the same bits plain or not; only the GRU's sigmoid gates
    # round otherwise, which velmora's Sigmoid in the baseline undoes.
    ("RNNCell forward+backward, batch 4, sizes 8", None, []),
    ("GRUCell forward+backward, sizes 8", None, ["expected: "]),
    # Rounding that the sigmoid does not explain is a difference.
    ("RNNCell forward+backward, batch 4, sizes 8", tanh_rounding_otherwise, ["compiled and baseline results differ"]),
    ("GRUCell forward+backward, sizes 8", tanh_rounding_otherwise, ["compiled and baseline results differ"]),
])
def test_results_check_excuses_only_the_plain_sigmoid(monkeypatch, label, tanh_backward, notes):
    if tanh_backward:
        monkeypatch.setattr(plain.Tanh, "backward", tanh_backward)
    sides, _ = run.load_sides()
    (case,) = [c for c in run.CASES if c.label == label]
    namespaces = {side: run.namespace(case, sides[side]) for side in run.SIDES}
    for ns in namespaces.values():
        exec(case.stmt, ns)
    found = run.check_results(case, namespaces, sides)
    assert len(found) == len(notes) and all(part in note for part, note in zip(notes, found))
    assert sides["baseline"].quenlet.Sigmoid is plain.Sigmoid


def test_baseline_side_drives_the_plain_collaborators():
    sides, notes = run.load_sides()
    assert notes == []
    base, rendered = sides["baseline"], sides["interpreted"]
    for key in run.MODULES:
        # Copies of their own, under the renderings' file names.
        assert getattr(base, key) is not getattr(rendered, key)
        assert getattr(base, key).__file__ == getattr(rendered, key).__file__
    assert (base.quenlet.Sigmoid, base.quenlet.Tanh, base.sorvane.Tanh) == (plain.Sigmoid, plain.Tanh, plain.Tanh)
    assert base.lintaro.Linear is plain.Linear
    # lintaro's GRU cell is the baseline's copy too.
    assert base.lintaro.GRUCell is base.quenlet.GRUCell
    # The renderings themselves are left as they are.
    assert rendered.quenlet.Sigmoid is not plain.Sigmoid and rendered.lintaro.Linear is not plain.Linear
    assert rendered.lintaro.GRUCell is interpreted.quenlet.GRUCell


def rendering_entries(exc_info, path):
    return [(e.lineno, e.name, e.line) for e in traceback.extract_tb(exc_info.tb) if e.filename == path]


def test_baseline_copies_report_the_renderings_lines():
    sides, _ = run.load_sides()
    entries = []
    for side in ("baseline", "interpreted"):
        net = sides[side].lintaro.CharacterPredictor(3, 4, 5)
        with pytest.raises(ValueError) as exc_info:
            net(np.zeros(2), np.zeros(4))
        entries.append([rendering_entries(exc_info, getattr(sides[side], key).__file__)
                        for key in ("lintaro", "quenlet")])
    assert entries[0] == entries[1] and all(entries[0])


@pytest.mark.parametrize("line, name, redirected", [
    ("from velmora.nn.activation import *", "Sigmoid", plain.Sigmoid),
    ("from interpreted.activation import *", "Tanh", plain.Tanh),
    ("from velmora.nn.linear import *", "Linear", plain.Linear),
    ("from interpreted.linear import *", "Linear", plain.Linear),
    ("from velmora.nn.activation import Sigmoid", "Sigmoid", None),
    ("import interpreted.linear", "interpreted", None),
])
def test_collaborator_imports_redirected_in_either_spelling(tmp_path, line, name, redirected):
    # A rendering importing another, which imports the collaborator.
    key = f"spelling{abs(hash(line))}"
    (tmp_path / f"{key}_cell.py").write_text(f"import numpy as np\n{line}\n")
    (tmp_path / f"{key}.py").write_text(f"from interpreted.{key}_cell import *\n")
    try:
        if redirected is None:
            with pytest.raises(ImportError, match="the baseline cannot redirect"):
                run.baseline_module(key, str(tmp_path))
        else:
            assert getattr(run.baseline_module(key, str(tmp_path)), name) is redirected
    finally:
        for suffix in ("", "_cell"):
            sys.modules.pop(f"baseline.{key}{suffix}", None)


def test_plain_linear_draws_and_computes_as_the_shipped_one():
    layers = []
    for cls in (plain.Linear, velmora.nn.linear.Linear):
        np.random.seed(7)
        layer = cls(5, 3)
        x, grad = np.random.randn(4, 5), np.random.randn(4, 3)
        layers.append((layer.W, layer.b, layer.forward(x), layer.backward(grad), layer.dW, layer.db,
                       np.random.randn()))
    assert run.same(*layers)


NUMPY_CORE = "/venv/lib/python3.13/site-packages/numpy/_core/_multiarray_umath.cpython-313-x86_64-linux-gnu.so"


@pytest.mark.parametrize("obj, fn, group", [
    (NUMPY_CORE, "DOUBLE_add_X86_V3", "kernels"),
    (NUMPY_CORE, "DOUBLE_pairwise_sum", "kernels"),
    (NUMPY_CORE, "_aligned_strided_to_contig_size8_srcstride0", "kernels"),
    (NUMPY_CORE, "_contig_to_contig", "kernels"),
    (NUMPY_CORE, "PyUFunc_DefaultLegacyInnerLoopSelector", "NumPy"),
    (NUMPY_CORE, "ufunc_generic_fastcall", "NumPy"),
    (NUMPY_CORE, "DOUBLE_setitem", "NumPy"),
    (NUMPY_CORE, "UINT_safe_pyint_setitem", "NumPy"),
    (NUMPY_CORE, "cblas_matrixproduct", "NumPy"),
    ("/venv/lib/python3.13/site-packages/numpy.libs/libscipy_openblas64_-4b78795a.so", "dgemv_t_HASWELL", "kernels"),
    ("/usr/lib/x86_64-linux-gnu/libm.so.6", "__exp1", "kernels"),
    ("/opt/python/lib/libpython3.13.so.1.0", "_PyEval_EvalFrameDefault", "CPython"),
    ("/opt/python/lib/python3.13/lib-dynload/_struct.cpython-313-x86_64-linux-gnu.so", "unpack", "CPython"),
    ("/venv/lib/python3.13/site-packages/velmora/quenlet.cpython-313-x86_64-linux-gnu.so", "f", "frame"),
    ("/venv/lib/python3.13/site-packages/models/lintaro.cpython-313-x86_64-linux-gnu.so", "f", "frame"),
    ("/usr/lib/x86_64-linux-gnu/libc.so.6", "_int_malloc", "libc/allocator"),
    ("/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "__tls_get_addr", "libc/allocator"),
    ("/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", "operator new(unsigned long)", "other"),
])
def test_instruction_groups(obj, fn, group):
    assert instructions.group(obj, fn) == group


def test_callgrind_self_costs_leave_out_calls(tmp_path):
    # A call's line carries the callee's inclusive cost: it is not the caller's own.
    out = tmp_path / "callgrind.out"
    out.write_text("""events: Ir
ob=(1) /lib/libpython3.13.so
fl=(1) ceval.c
fn=(1) caller
10 5
cob=(2) /lib/libc.so.6
cfi=(2) malloc.c
cfn=(2) malloc
calls=1 20
11 40
+1 3
ob=(2)
fl=(2)
fn=(2)
20 40
summary: 48
""")
    costs, total = instructions.self_costs(str(out))
    assert costs == {("/lib/libpython3.13.so", "caller"): 8, ("/lib/libc.so.6", "malloc"): 40}
    assert total == 48
