"""Time each compiled module against the same code interpreted.

Usage: ./run bench [--quick] [--filter SUBSTR] [--markdown PATH]

Three sides run every case, in this one process on the same seeded inputs:

- compiled: the extension modules, the collaborators velmora.nn.activation
  and velmora.nn.linear compiled too;
- baseline: what a user would otherwise run, the interpreted renderings
  (interpreted/*.py) driving the plain-NumPy Sigmoid, Tanh and Linear of
  bench/plain.py; each rendering is loaded afresh as `baseline.<name>`, its
  collaborator imports pointed at bench/plain.py;
- interpreted: the renderings as they are, the collaborators' renderings
  (interpreted/activation.py, interpreted/linear.py) among them: the very
  statements the compiled side runs.

A fourth side, nopython, is the floor of the small cell and loss steps: the
renderings' arithmetic as Numba nopython functions (bench/nopython.py), one
call a step. It runs when Numba (and SciPy, for its BLAS) can be imported,
and is skipped with a note when not; its results must agree with the
interpreted side's to within rounding, as it sums in orders of its own.

Reported per call: the minimum, over several repeats, of the mean time of
one repeat (timeit's advice: the minimum is the run least disturbed by the
rest of the machine). The sides' repeats alternate so that drift in machine
load hits all alike. The tables go to standard output as Markdown, followed
by notes on skipped cases and on results that differ between the sides;
progress goes to standard error.
"""

import argparse
import contextlib
import gc
import importlib
import operator
import os
import platform
import re
import sys
import timeit
import types
from dataclasses import dataclass
from typing import Callable

# One BLAS thread: on a shared two-core machine a threaded BLAS that spins
# while other processes run makes the large cases vary tenfold from run to
# run, and its time is the same on both sides anyway.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402  (after the thread settings, which it reads on import)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The interpreted renderings sit at the top of the checkout; the compiled
# modules come from the installed package (their sources are under src/).
sys.path.insert(0, ROOT)

from bench import plain  # noqa: E402  (needs the checkout on the path)
from velmora.nn.activation import Sigmoid as ShippedSigmoid  # noqa: E402

SEED = 1234

# key: (compiled module, interpreted rendering); the baseline's copy of the
# rendering is `baseline.<key>`.
MODULES = {
    "loss": ("velmora.nn.loss", "interpreted.loss"),
    "sorvane": ("velmora.sorvane", "interpreted.sorvane"),
    "quenlet": ("velmora.quenlet", "interpreted.quenlet"),
    "lintaro": ("models.lintaro", "interpreted.lintaro"),
}
SIDES = ("compiled", "baseline", "interpreted")
FLOOR = "nopython"
# Tolerance of the nopython side's results, relative to each array's largest
# magnitude (np.allclose's atol is this rtol times it), so that an element
# near zero by cancellation does not count as a mismatch.
FLOOR_RTOL = 1e-12
RENDERINGS = os.path.join(ROOT, "interpreted")


@dataclass
class Case:
    group: str  # "frame", "small" or "large"
    module: str  # key of MODULES
    label: str  # Markdown text of the table row
    setup: Callable  # module -> namespace the statement runs in
    stmt: str  # timed statement, run with the namespace as its globals
    result: str | None = None  # expression compared between the two sides after one run
    floor: str | None = None  # key of bench/nopython.py's STEPS: the nopython side of this step

    @property
    def key(self):
        return f"{self.group} {self.module} {self.label}".lower()


# ---------------------------------------------------------------- set-ups
# Each set-up is called right after np.random.seed(SEED), so every side draws
# the same parameters and the same inputs in the same order. It gets the
# side's modules as attributes named by the keys of MODULES.


def rnn_cell(sizes, batch):
    def setup(side):
        cell = side.sorvane.RNNCell(sizes, sizes)
        x = np.random.randn(batch, sizes)
        h0 = np.random.randn(batch, sizes)
        delta = np.random.randn(batch, sizes)
        return {"cell": cell, "x": x, "h0": h0, "delta": delta}

    return setup


def rnn_weights(side):
    cell = side.sorvane.RNNCell(2, 2)
    return {"cell": cell, "a": cell.W_ih, "b": cell.W_hh, "c": cell.b_ih, "d": cell.b_hh}


def rnn_call_dispatch(side):
    # An instance attribute named forward is what __call__ must find, so a
    # cheap builtin there leaves only the call machinery to be timed.
    cell = side.sorvane.RNNCell(2, 2)
    cell.forward = operator.add
    return {"cell": cell, "x": 1, "h": 2}


def rnn_call_tiny(side):
    cell = side.sorvane.RNNCell(2, 2)
    return {"cell": cell, "x": np.random.randn(1, 2), "h": np.random.randn(1, 2)}


def loss_new(side):
    return {"SoftmaxCrossEntropy": side.loss.SoftmaxCrossEntropy}


def loss_step(batch, classes):
    def setup(side):
        crit = side.loss.SoftmaxCrossEntropy()
        scores = np.random.randn(batch, classes)
        labels = np.eye(classes)[np.random.randint(0, classes, batch)]
        return {"crit": crit, "scores": scores, "labels": labels}

    return setup


def gru_cell(sizes):
    def setup(side):
        cell = side.quenlet.GRUCell(sizes, sizes)
        x = np.random.randn(sizes)
        h0 = np.random.randn(sizes)
        delta = np.random.randn(sizes)
        return {"cell": cell, "x": x, "h0": h0, "delta": delta}

    return setup


def predictor(input_dim, hidden_dim, classes, steps):
    def setup(side):
        net = side.lintaro.CharacterPredictor(input_dim, hidden_dim, classes)
        inputs = np.random.randn(steps, input_dim)
        return {"inference": side.lintaro.inference, "net": net, "inputs": inputs}

    return setup


def training_window(hidden, window, vocabulary):
    """One update of the demo without its optimiser: the cell forward over a
    window of one-hot characters, the projection and the loss, and
    backpropagation through time, by the demo's own `train_window`. The
    projection is the Linear that the side's lintaro imports."""

    def setup(side):
        from demo.training import train_window

        rows = np.eye(vocabulary)
        return {
            "train_window": train_window,
            "cell": side.quenlet.GRUCell(vocabulary, hidden),
            "proj": side.lintaro.Linear(hidden, vocabulary),
            "crit": side.loss.SoftmaxCrossEntropy(),
            "xs": rows[np.random.randint(0, vocabulary, window)],
            "ys": rows[np.random.randint(0, vocabulary, window)],
            "h0": np.zeros(hidden),
        }

    return setup


RNN_STEP = "h1 = cell(x, h0)\ndx, dh = cell.backward(delta, h1, x, h0)"
RNN_RESULT = "(h1, dx, dh, cell.dW_ih, cell.dW_hh, cell.db_ih, cell.db_hh)"
GRU_STEP = "h1 = cell(x, h0)\ndx, dh = cell.backward(delta)"
GRU_RESULT = "(h1, dx, dh, cell.dWrx, cell.dWnh, cell.dbnh)"
LOSS_STEP = "loss = crit(scores, labels)\ngrad = crit.backward()"
LOSS_RESULT = "(loss, grad)"
INFERENCE = "out = inference(net, inputs)"

CASES = [
    # Frame-bound: argument binding, instance creation and dispatch cost
    # more than the (tiny or absent) arithmetic.
    Case("frame", "sorvane", "`cell.init_weights(a, b, c, d)`, positional", rnn_weights,
         "cell.init_weights(a, b, c, d)", "(cell.W_ih, cell.b_hh)"),
    Case("frame", "sorvane", "`cell.init_weights(W_ih=a, ...)`, 4 keywords", rnn_weights,
         "cell.init_weights(W_ih=a, W_hh=b, b_ih=c, b_hh=d)", "(cell.W_ih, cell.b_hh)"),
    Case("frame", "loss", "`SoftmaxCrossEntropy()`", loss_new,
         "SoftmaxCrossEntropy()", None),
    Case("frame", "sorvane", "`cell(x, h)`, instance `forward` = `operator.add`", rnn_call_dispatch,
         "out = cell(x, h)", "out"),
    Case("frame", "sorvane", "`cell(x, h)` -> `forward`, batch 1, sizes 2", rnn_call_tiny,
         "out = cell(x, h)", "out"),
    Case("frame", "sorvane", "`cell.init_weights(1)`, TypeError caught", rnn_weights,
         "try:\n    cell.init_weights(1)\nexcept TypeError:\n    pass", None),
    # Small steps: per-statement overhead is a large part of the time.
    Case("small", "sorvane", "RNNCell forward+backward, batch 4, sizes 8", rnn_cell(8, 4),
         RNN_STEP, RNN_RESULT, "rnn"),
    Case("small", "quenlet", "GRUCell forward+backward, sizes 8", gru_cell(8),
         GRU_STEP, GRU_RESULT, "gru"),
    Case("small", "loss", "SoftmaxCrossEntropy forward+backward, 4 x 10", loss_step(4, 10),
         LOSS_STEP, LOSS_RESULT, "loss"),
    Case("small", "quenlet", "GRUCell forward+backward, sizes 64 (the demo's)", gru_cell(64),
         GRU_STEP, GRU_RESULT, "gru"),
    Case("small", "lintaro", "the demo's training window: hidden 64, window 25, 96 characters",
         training_window(64, 25, 96), "loss, h = train_window(cell, proj, crit, xs, ys, h0)",
         "(loss, h, cell.dWrx, cell.dbnh, proj.dW)"),
    Case("small", "lintaro", "`inference`, 50 steps, sizes 16, 30 classes", predictor(16, 16, 30, 50),
         INFERENCE, "out"),
    # Large steps: NumPy's kernels dominate.
    Case("large", "sorvane", "RNNCell forward+backward, batch 64, sizes 256", rnn_cell(256, 64),
         RNN_STEP, RNN_RESULT),
    Case("large", "quenlet", "GRUCell forward+backward, sizes 256", gru_cell(256),
         GRU_STEP, GRU_RESULT),
    Case("large", "loss", "SoftmaxCrossEntropy forward+backward, 256 x 1000", loss_step(256, 1000),
         LOSS_STEP, LOSS_RESULT),
    Case("large", "lintaro", "`inference`, 50 steps, sizes 256, 30 classes", predictor(256, 256, 30, 50),
         INFERENCE, "out"),
]

# The demo's update, timed at 27af98f (bench/demo_update_before.py) and as it
# is now, the two run side by side on the same inputs.
DEMO_UPDATE = Case("demo", "update", "the demo's update: hidden 64, window 25, 96 characters",
                   None, "")
DEMO_UPDATE_SIZES = {"vocabulary": 96, "hidden": 64, "window": 25}
DEMO_UPDATE_STMT = {
    "earlier": "loss, h = earlier.update(cell, proj, crit, opt, xs, ys, h0, 0.01, 5.0)",
    "now": "loss, h = model.update(xs, ys, h0, 0.01, 5.0)",
}

# The memory check reruns these small steps many times on each side.
MEMORY_CASES = [c for c in CASES if c.group == "small" and c.module in ("sorvane", "quenlet", "loss")]


# ---------------------------------------------------------------- helpers


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# A rendering's imports of its collaborators, in either spelling: the shipped
# modules, or their renderings beside it in interpreted/.
COLLABORATOR_IMPORT = re.compile(r"^from (?:velmora\.nn|interpreted)\.(?:activation|linear) import \*$", re.M)
COLLABORATOR_NAME = re.compile(r"\b(?:velmora\.nn|interpreted)\.(?:activation|linear)\b")
RENDERING_IMPORT = re.compile(r"^from interpreted\.(\w+) import \*$", re.M)


def baseline_module(key, directory=RENDERINGS):
    """A fresh copy of the rendering <directory>/<key>.py, as `baseline.<key>`,
    with its collaborators the plain ones and the renderings it imports
    baseline copies too. Each line stays where it was, and the copy keeps the
    rendering's file name, so that tracebacks show its lines."""
    name = f"baseline.{key}"
    if name in sys.modules:
        return sys.modules[name]
    path = os.path.join(directory, key + ".py")
    with open(path) as f:
        source = f.read()
    source = COLLABORATOR_IMPORT.sub(f"from {plain.__name__} import *", source)
    source = RENDERING_IMPORT.sub(lambda m: f"from {baseline_module(m[1], directory).__name__} import *", source)
    # Any other way of reaching the shipped collaborators would quietly
    # measure them instead of the plain ones.
    if left := COLLABORATOR_NAME.search(source):
        raise ImportError(f"{path}: `{left[0]}` is imported in a form the baseline cannot redirect")
    module = types.ModuleType(name)
    module.__file__ = path
    # Registered first, as an import would: a rendering importing this one
    # finds it by name.
    sys.modules[name] = module
    try:
        exec(compile(source, path, "exec"), module.__dict__)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def load_sides():
    """{side: namespace of the side's modules, by key}, holding the modules
    whose three sides all load; notes for the rest."""
    sides = {side: types.SimpleNamespace() for side in SIDES}
    notes = []
    for key, (compiled, rendering) in MODULES.items():
        try:
            loaded = {
                "compiled": importlib.import_module(compiled),
                "baseline": baseline_module(key),
                "interpreted": importlib.import_module(rendering),
            }
        except Exception as exc:  # any import failure just skips the module's cases
            notes.append(f"skipped {key}: it cannot be loaded ({type(exc).__name__}: {exc})")
            continue
        for side, module in loaded.items():
            setattr(sides[side], key, module)
    return sides, notes


def load_floor():
    """bench/nopython.py, or None and the note saying why it cannot be loaded."""
    try:
        return importlib.import_module("bench.nopython"), None
    except ImportError as exc:  # Numba or SciPy missing, or a Numba that rejects this NumPy
        return None, f"skipped the nopython side: Numba, with SciPy for its BLAS, is not importable ({type(exc).__name__}: {exc})"


def floor_namespace(case, floor, sides):
    """The nopython side's statement and namespace for the case, made from
    the interpreted side's inputs."""
    make, stmt = floor.STEPS[case.floor]
    return stmt, dict(make(namespace(case, sides["interpreted"])), __builtins__=__builtins__)


def namespace(case, side):
    np.random.seed(SEED)
    ns = case.setup(side)
    ns["__builtins__"] = __builtins__
    return ns


def same(a, b):
    """Exact agreement: the sides run the same NumPy operations in the same order."""
    if isinstance(a, (tuple, list)):
        return isinstance(b, (tuple, list)) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(a, b)
    return a == b


def gap(a, b):
    """Largest difference between a and b relative to b's largest magnitude,
    the worst over the items of a tuple; infinite where shapes differ."""
    if isinstance(a, (tuple, list)):
        return max(map(gap, a, b)) if isinstance(b, (tuple, list)) and len(a) == len(b) else np.inf
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if a.shape != b.shape:
        return np.inf
    scale = np.max(np.abs(b), initial=0.0)
    diff = np.max(np.abs(a - b), initial=0.0)
    return diff / scale if scale else (0.0 if diff == 0 else np.inf)


@contextlib.contextmanager
def shipped_sigmoid(side):
    """The baseline's copies with velmora's Sigmoid in place of the plain one,
    whose 1 / (1 + exp(-z)) rounds otherwise for z < 0; yields whether any
    copy had it to replace."""
    holders = [m for m in vars(side).values() if getattr(m, "Sigmoid", None) is plain.Sigmoid]
    for module in holders:
        module.Sigmoid = ShippedSigmoid
    try:
        yield bool(holders)
    finally:
        for module in holders:
            module.Sigmoid = plain.Sigmoid


def check_results(case, namespaces, sides):
    """Notes on the sides' results after one run: compiled must equal the
    interpreted rendering bit for bit, and the baseline too, but for the
    plain sigmoid's rounding: a difference is expected where the baseline,
    run again with velmora's Sigmoid, gives the compiled bits."""
    compiled, baseline, interpreted = (eval(case.result, namespaces[side]) for side in SIDES)
    notes = []
    if not same(compiled, interpreted):
        notes.append(f"{case.label}: compiled and interpreted results differ")
    if not same(compiled, baseline):
        with shipped_sigmoid(sides["baseline"]) as swapped:
            ns = namespace(case, sides["baseline"])
            exec(case.stmt, ns)
            explained = swapped and same(compiled, eval(case.result, ns))
        worst = gap(compiled, baseline)
        if explained:
            notes.append(f"expected: {case.label}: compiled and baseline agree to {worst:.1e} of a result's"
                         f" largest magnitude, not bit for bit; with velmora's Sigmoid in place of the plain"
                         f" one, whose rounding is all that parts them, the baseline gives the compiled bits")
        else:
            notes.append(f"{case.label}: compiled and baseline results differ, by up to {worst:.1e}"
                         f" of a result's largest magnitude")
    return notes


def close(a, b):
    """Agreement to within rounding: FLOOR_RTOL of each array's largest magnitude."""
    if isinstance(a, (tuple, list)):
        return isinstance(b, (tuple, list)) and len(a) == len(b) and all(map(close, a, b))
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    scale = np.max(np.abs(b), initial=0.0)
    return a.shape == b.shape and np.allclose(a, b, rtol=FLOOR_RTOL, atol=FLOOR_RTOL * scale)


def check_floor(case, interpreted, floor):
    """Notes on the nopython side's results after one run, against the interpreted side's."""
    expected, found = eval(case.result, interpreted), eval(case.result, floor)
    if close(found, expected):
        return []
    return [f"{case.label}: nopython and interpreted results differ by up to {gap(found, expected):.1e}"
            f" of a result's largest magnitude, more than rounding ({FLOOR_RTOL:g})"]


def add_floor(case, floor, sides, statements):
    """Adds the nopython side to statements after an untimed run, which
    compiles it; notes on its results, or on why it is left out (a Numba that
    cannot compile it leaves the other sides timed)."""
    try:
        stmt, ns = floor_namespace(case, floor, sides)
        exec(stmt, ns)
    except Exception as exc:
        # Numba's messages run over several lines; a note is one.
        return [f"skipped the nopython side of {case.label}: {type(exc).__name__}: {' '.join(str(exc).split())}"]
    statements[FLOOR] = stmt, ns
    return check_floor(case, statements["interpreted"][1], ns)


def calibrate(timer, target):
    """Number of calls that makes one repeat last at least target seconds."""
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= target:
            return number
        # Aim a little past the target so the loop usually ends next round.
        grow = 2 if elapsed <= 0 else min(100, 1.2 * target / elapsed)
        number = max(number + 1, int(number * grow))


def measure(statements, repeat, target):
    """{side: seconds per call}, from {side: (statement, namespace)}."""
    return measure_timers({side: timeit.Timer(stmt, globals=ns) for side, (stmt, ns) in statements.items()},
                          repeat, target)


def measure_timers(timers, repeat, target):
    """{key: seconds per call} of each timer, their repeats alternating."""
    numbers = {side: calibrate(timer, target) for side, timer in timers.items()}
    best = dict.fromkeys(timers, float("inf"))
    for _ in range(repeat):
        for side, timer in timers.items():
            best[side] = min(best[side], timer.timeit(numbers[side]) / numbers[side])
    return best


def fmt_time(seconds):
    for unit, scale in (("ns", 1e-9), ("µs", 1e-6), ("ms", 1e-3)):
        if seconds < 1000 * scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds:.3g} s"


def rss_bytes():
    # Current resident size; getrusage only offers the peak, so it is the fallback.
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        import resource

        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def fmt_mib(n):
    return f"{n / 2**20:.1f} MiB"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def demo_update_namespaces(vocabulary, hidden, window):
    """{"earlier": ..., "now": ...}: namespaces for DEMO_UPDATE_STMT holding
    the same seeded weights, the same window of characters and a zero state."""
    from bench import demo_update_before as earlier
    from demo.training import Model, init_cell
    from velmora.nn.linear import Linear
    from velmora.nn.loss import SoftmaxCrossEntropy

    np.random.seed(SEED)
    cell = init_cell(vocabulary, hidden)
    proj = Linear(hidden, vocabulary)
    np.random.seed(SEED)
    model = Model(vocabulary, hidden)
    rows = np.eye(vocabulary)
    text = np.random.randint(0, vocabulary, window + 1)
    inputs = {"xs": rows[text[:-1]], "ys": rows[text[1:]], "h0": np.zeros(hidden)}
    opt = earlier.Adam([p for p, _ in earlier.params_and_grads(cell, proj)], 0.01)
    return {"earlier": {"earlier": earlier, "cell": cell, "proj": proj, "opt": opt,
                        "crit": SoftmaxCrossEntropy(), **inputs},
            "now": {"model": model, **inputs}}


def demo_update_rows(repeat, target, updates=20):
    """The table rows and notes of DEMO_UPDATE: each side first makes
    `updates` updates from the same weights, which must then be the same to
    the last bit, and is then timed on fresh ones."""
    namespaces = demo_update_namespaces(**DEMO_UPDATE_SIZES)
    for side, ns in namespaces.items():
        for _ in range(updates):
            exec(DEMO_UPDATE_STMT[side], ns)
    earlier = namespaces["earlier"]
    weights = [p for p, _ in earlier["earlier"].params_and_grads(earlier["cell"], earlier["proj"])]
    notes = []
    if not same(weights, namespaces["now"]["model"].params):
        notes.append(f"{DEMO_UPDATE.label}: the weights after {updates} updates differ,"
                     f" by up to {gap(namespaces['now']['model'].params, weights):.1e}")
    namespaces = demo_update_namespaces(**DEMO_UPDATE_SIZES)
    t = measure_timers({side: timeit.Timer(DEMO_UPDATE_STMT[side], globals=ns)
                        for side, ns in namespaces.items()}, repeat, target)
    rows = [
        f"The demo's update (the window's forward and backward, clipping, Adam), as it was at"
        f" 27af98f and as it is now, compiled modules on both sides, the same weights and window;"
        f" the weights after {updates} updates {'differ' if notes else 'agree bit for bit'}:",
        "",
        "| case | at 27af98f | now | speed-up |",
        "|---|---:|---:|---:|",
        f"| {DEMO_UPDATE.label} | {fmt_time(t['earlier'])} | {fmt_time(t['now'])}"
        f" | {t['earlier'] / t['now']:.2f}x |",
    ]
    return rows, notes


# ---------------------------------------------------------------- main


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="few, short repeats and a short memory check (smoke test)")
    ap.add_argument("--filter", metavar="SUBSTR", action="append", default=[],
                    help="run only cases whose group, module or label contains SUBSTR (repeatable)")
    ap.add_argument("--markdown", metavar="PATH", help="also write the tables to PATH")
    ap.add_argument("--steps", type=int, help="steps of the memory check (default 100000, 2000 with --quick)")
    args = ap.parse_args(argv)

    repeat, target = (3, 0.01) if args.quick else (7, 0.1)
    steps = args.steps if args.steps is not None else (2000 if args.quick else 100_000)
    filters = [f.lower() for f in args.filter]

    def wanted(case):
        return not filters or any(f in case.key for f in filters)

    cases = [c for c in CASES if wanted(c)]
    memory_cases = [c for c in MEMORY_CASES if wanted(c) or wanted(Case("memory", c.module, c.label, None, ""))]
    sides, notes = load_sides()
    # Numba is imported only for the cases that have a nopython side.
    floor, note = load_floor() if any(c.floor for c in cases) else (None, None)
    notes += [note] if note else []

    out = [
        f"Python {platform.python_version()}, NumPy {np.__version__}"
        f" (BLAS threads: {os.environ['OPENBLAS_NUM_THREADS']}), {cpu_model()}.",
        "Sides: compiled, the extension modules, activations and Linear included;"
        " baseline, the same code interpreted with plain-NumPy Sigmoid, Tanh and Linear"
        " (bench/plain.py), as a user would write it; interpreted, the same code interpreted"
        " with the renderings of velmora's activations and Linear.",
        f"Time per call: the minimum over {repeat} repeats of the mean of one repeat,"
        f" each repeat lasting at least {target * 1000:g} ms; the sides' repeats alternate.",
        "",
        "| case | compiled | baseline | interpreted | compiled / baseline | compiled / interpreted |"
        + (f" {FLOOR} | compiled / {FLOOR} |" if floor else ""),
        "|---|---:|---:|---:|---:|---:|" + ("---:|---:|" if floor else ""),
    ]
    group_names = {"frame": "frame-bound", "small": "small step", "large": "large step"}
    for case in cases:
        if not hasattr(sides["compiled"], case.module):
            continue
        log(f"timing {case.group} {case.module}: {case.label}")
        try:
            namespaces = {side: namespace(case, sides[side]) for side in SIDES}
            statements = {side: (case.stmt, ns) for side, ns in namespaces.items()}
            # One untimed run on each side: it checks the statement works and
            # that the sides compute the same thing.
            for stmt, ns in statements.values():
                exec(stmt, ns)
            if case.result:
                notes += check_results(case, namespaces, sides)
            if floor and case.floor:
                notes += add_floor(case, floor, sides, statements)
            t = measure(statements, repeat, target)
        except Exception as exc:
            notes.append(f"skipped {case.label}: {type(exc).__name__}: {exc}")
            continue
        row = (f"| {group_names[case.group]}: {case.label} | {fmt_time(t['compiled'])}"
               f" | {fmt_time(t['baseline'])} | {fmt_time(t['interpreted'])}"
               f" | {t['compiled'] / t['baseline']:.2f} | {t['compiled'] / t['interpreted']:.2f} |")
        if floor:
            row += f" {fmt_time(t[FLOOR])} | {t['compiled'] / t[FLOOR]:.2f} |" if FLOOR in t else "  |  |"
        out.append(row)

    if wanted(DEMO_UPDATE):
        log(f"timing {DEMO_UPDATE.label}, at 27af98f and now")
        rows, update_notes = demo_update_rows(repeat, target)
        out += ["", *rows]
        notes += update_notes

    memory_rows = []
    for case in memory_cases:
        if not hasattr(sides["compiled"], case.module):
            continue
        for side in ("compiled", "interpreted"):
            log(f"memory {side} {case.module}: {case.label}, {steps} steps")
            try:
                ns = namespace(case, sides[side])
                # timeit switches the collector off; turning it back on makes
                # this the loop a training script would run.
                timer = timeit.Timer(case.stmt, setup="gc.enable()", globals=dict(ns, gc=gc))
                timer.timeit(min(steps, 1000))  # warm caches and allocator pools first
                gc.collect()
                before = rss_bytes()
                timer.timeit(steps)
                gc.collect()
                after = rss_bytes()
            except Exception as exc:
                notes.append(f"skipped memory check {side} {case.label}: {type(exc).__name__}: {exc}")
                continue
            memory_rows.append(
                f"| {case.label} | {side} | {fmt_mib(before)} | {fmt_mib(after)} | {(after - before) / 1024:+.0f} KiB |")
    if memory_rows:
        out += [
            "",
            f"Resident size before and after {steps:,} steps (after a warm-up and a collection):",
            "",
            "| case | side | before | after | change |",
            "|---|---|---:|---:|---:|",
            *memory_rows,
        ]
    if notes:
        out += ["", *(f"- {n}" for n in notes)]

    text = "\n".join(out) + "\n"
    sys.stdout.write(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
