"""Reference counts and memory across calls that succeed and calls that fail:
the loss, the frame's argument binding and traceback entries, unpacking in
inference, and repeated failed module executions."""

import gc
import sys
import tracemalloc

import numpy as np
import pytest

from models.lintaro import CharacterPredictor, inference
from velmora.nn.loss import Criterion, SoftmaxCrossEntropy


class Boom(Exception):
    pass


class Net:
    """A network for inference whose forward returns `result()`."""

    def __init__(self, result):
        self.hidden_dim = np.int64(3)  # not an immortal small int
        self.result = result

    def forward(self, x, h):
        return self.result()


def faulty(count):
    yield from [np.ones(3)] * count
    raise Boom


def swallow(call):
    try:
        call()
    except Exception:
        pass


def loss_calls():
    s = SoftmaxCrossEntropy()
    x, y = np.arange(6.0).reshape(2, 3), np.eye(3)[:2]
    column, wide, target_list = np.ones(3), np.ones((2, 4)), [[0.0, 1.0, 0.0]]
    fresh = SoftmaxCrossEntropy()
    calls = [
        lambda: s(x, y), lambda: s.forward(x=x, y=y), lambda: s.backward(),
        lambda: s.forward(x, target_list), lambda: s.forward(column, column),
        lambda: s.forward(x, wide), lambda: fresh.backward(),
        lambda: Criterion().forward(x, y), lambda: s.derivative(),
    ]
    return [s, x, y, column, wide, target_list, fresh], calls


def binding_calls():
    s = SoftmaxCrossEntropy()
    x, y = np.zeros((2, 3)), np.eye(3)[:2]
    name = "".join(["x"])  # equal to the parameter name, not the interned object
    forward = SoftmaxCrossEntropy.forward
    calls = [
        lambda: forward(s, x), lambda: forward(s, x, y, x), lambda: s.backward(x),
        lambda: s.forward(x, y, z=x), lambda: s.forward(x, y=y, x=x),
        lambda: s.forward(x, x, x, y=y), lambda: s.forward(y=y), lambda: forward(x=x, y=y),
        lambda: forward.__call__(s, **{1: x}), lambda: forward(self=s, **{name: x, "y": y}),
        lambda: forward.__call__(s, x, y=y), lambda: s.forward.__func__(s, x, y),
    ]
    return [s, x, y, name, forward], calls


def inference_calls():
    np.random.seed(0)
    p = CharacterPredictor(2, 3, 4)
    inputs, scores = np.ones((3, 2)), np.ones(4)
    nets = [
        Net(lambda: iter([scores, np.zeros(3)])),   # an iterator: two items, then the end
        Net(lambda: iter([scores])),                # too few
        Net(lambda: iter([scores] * 3)),            # too many
        Net(lambda: faulty(1)),                     # the iteration raises
        Net(lambda: faulty(2)),                     # ... when checking for a third item
        Net(lambda: [scores]),
        Net(lambda: 7),                             # not iterable
    ]
    calls = [lambda net=net: inference(net, inputs) for net in nets] + [
        lambda: inference(p, inputs), lambda: inference(p, np.float64(1)),
        lambda: inference(p, np.ones(())), lambda: inference(p, scores),
    ]
    return [p, inputs, scores, *nets], calls


def recursion_calls():
    s = SoftmaxCrossEntropy()
    s.forward = s  # __call__ -> s.forward(...) -> __call__ -> ...
    x = np.ones((1, 2))
    return [s, x], [lambda: s(x, x)]


@pytest.mark.parametrize("make", [loss_calls, binding_calls, inference_calls, recursion_calls])
def test_calls_leave_reference_counts_and_memory_as_they_were(make):
    objects, calls = make()

    def work():
        for call in calls:
            swallow(call)

    rounds = 2000 if make is not recursion_calls else 30
    objects += [type(o) for o in objects] + [Boom, np]
    tracemalloc.start()
    try:
        for _ in range(rounds):  # fills caches: traceback code objects, NumPy's own
            work()
        gc.collect()  # also empties the interpreter's free lists
        counts = [sys.getrefcount(o) for o in objects]
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            work()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in objects] == counts
    # Less than one small object per round (a deep recursion leaks thousands).
    assert growth < 16 * max(rounds, 1000)


def test_returned_objects_carry_only_their_own_references():
    np.random.seed(0)
    s, p = SoftmaxCrossEntropy(), CharacterPredictor(2, 3, 4)
    x, y = np.zeros((2, 3)), np.eye(3)[:2]
    # Counted outside assert statements, whose rewriting holds references.
    loss = s(x, y)
    counts = [sys.getrefcount(loss)]  # the attribute, the local, the argument
    gradient = s.backward()
    counts.append(sys.getrefcount(gradient))
    result = p.forward(np.ones(2), np.zeros(3))
    counts += [sys.getrefcount(result), sys.getrefcount(result[0]), sys.getrefcount(result[1])]
    counts.append(sys.getrefcount(inference(p, np.ones((2, 2)))))  # the argument alone
    assert loss is s.loss and gradient is s.gradient
    # The new hidden state is also the base of the view the projection keeps as its input.
    assert counts == [3, 3, 2, 2, 3, 1]


# The module's first statement fails, and the retries too: each execution made
# and dropped must leave nothing behind.
FAILING_EXECUTION = """
import gc, sys, tracemalloc, types

class Boom(Exception):
    pass

class Names:
    def __iter__(self):
        yield "Tanh"
        raise Boom

blocker = types.ModuleType("blocker")
blocker.__all__ = Names()
blocker.Tanh = object()
for name in STAR_IMPORTED:
    sys.modules[name] = blocker
if not STAR_IMPORTED:
    sys.modules["numpy"] = None

def attempt():
    try:
        __import__(MODULE)
    except (Boom, ImportError):
        pass
    else:
        raise AssertionError("imported")

tracemalloc.start()
# Until the import system's own tables stop growing: under AddressSanitizer's
# allocator one of them still grew once (by 20 KiB) after ROUNDS attempts.
for _ in range(2 * ROUNDS):
    attempt()
watched = [blocker, blocker.Tanh, blocker.__all__, Boom]
gc.collect()
counts = [sys.getrefcount(o) for o in watched]
before = tracemalloc.get_traced_memory()[0]
for _ in range(ROUNDS):
    attempt()
gc.collect()
growth = tracemalloc.get_traced_memory()[0] - before
print(growth, [sys.getrefcount(o) for o in watched] == counts)
"""


@pytest.mark.parametrize(
    "module, star_imported",
    [
        ("velmora.nn.loss", []),
        ("velmora.sorvane", ["velmora.nn.activation"]),
        ("velmora.quenlet", ["velmora.nn.activation"]),
        ("models.lintaro", ["velmora.quenlet"]),
    ],
)
def test_failed_executions_leave_nothing_behind(python, module, star_imported):
    code = FAILING_EXECUTION.replace("STAR_IMPORTED", repr(star_imported))
    result = python(code.replace("MODULE", repr(module)).replace("ROUNDS", "2000"))
    assert result.returncode == 0, result.stderr
    growth, same_counts = result.stdout.split()
    assert same_counts == "True"
    # Less than one small object per attempt.
    assert int(growth) < 2000 * 16
