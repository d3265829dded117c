"""How every compiled module loads and how its functions behave towards callers,
shown on velmora.nn.loss."""

import ctypes
import inspect
import pickle
import sys

import numpy as np
import pytest

import interpreted.loss as interpreted
import velmora.nn.loss as loss_module
from conftest import last_entry
from velmora.nn.loss import Criterion, SoftmaxCrossEntropy

S = SoftmaxCrossEntropy
FILE = "velmora/nn/loss.py"
A = np.zeros((2, 3))
B = np.eye(3)[:2]


@pytest.fixture
def s():
    return SoftmaxCrossEntropy()


@pytest.mark.parametrize(
    "call, message, line, name",
    [
        (lambda s: S.forward(s, A), "forward() takes exactly 3 positional arguments (2 given)", 40, "SoftmaxCrossEntropy.forward"),
        (lambda s: s.backward(1), "backward() takes exactly 1 positional argument (2 given)", 58, "SoftmaxCrossEntropy.backward"),
        (lambda s: Criterion.__init__(), "__init__() takes exactly 1 positional argument (0 given)", 18, "Criterion.__init__"),
        (lambda s: s.forward(A, B, z=1), "forward() got an unexpected keyword argument 'z'", 40, "SoftmaxCrossEntropy.forward"),
        (lambda s: s.forward(A, y=B, x=A), "forward() got multiple values for keyword argument 'x'", 40, "SoftmaxCrossEntropy.forward"),
        (lambda s: Criterion()(x=A), "__call__() takes exactly 3 positional arguments (2 given)", 23, "Criterion.__call__"),
        (lambda s: s.forward(A, B, A, y=B), "forward() takes exactly 3 positional arguments (4 given)", 40, "SoftmaxCrossEntropy.forward"),
        (lambda s: s.forward(y=B), "forward() takes exactly 3 positional arguments (1 given)", 40, "SoftmaxCrossEntropy.forward"),
        (lambda s: S.forward(x=A, y=B), "forward() takes exactly 3 positional arguments (0 given)", 40, "SoftmaxCrossEntropy.forward"),
        (lambda s: S.forward.__call__(s, **{1: 2}), "keywords must be strings", None, None),
    ],
)
def test_binding_errors(s, call, message, line, name):
    with pytest.raises(TypeError) as info:
        call(s)
    assert str(info.value) == message
    if line is not None:
        assert last_entry(info) == (FILE, line, "velmora.nn.loss." + name)


def test_vectorcall_keyword_that_is_not_a_str(s):
    # Only C callers can pass such a name; the interpreter checks its own.
    vectorcall = ctypes.pythonapi.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    args = (ctypes.py_object * 2)(s, 5)
    with pytest.raises(TypeError, match=r"^backward\(\) keywords must be strings$"):
        vectorcall(S.backward, ctypes.addressof(args), 1, (7,))


def test_keyword_binding(s):
    expected = SoftmaxCrossEntropy().forward(A, B)
    assert np.array_equal(s.forward(x=A, y=B), expected)
    assert np.array_equal(S.forward(self=s, x=A, y=B), expected)
    assert np.array_equal(s(y=B, x=A), expected)
    name = "".join(["x"])  # equal to the parameter name but not the interned object
    assert np.array_equal(s.forward(**{name: A, "y": B}), expected)


def test_function_attributes(s):
    f = S.forward
    assert f.__name__ == "forward"
    assert f.__qualname__ == "SoftmaxCrossEntropy.forward"
    assert f.__module__ == "velmora.nn.loss"
    assert f.__defaults__ is None and f.__kwdefaults__ is None and f.__closure__ is None
    assert f.__globals__ is vars(loss_module)
    assert f.__annotations__ == {} and f.__annotations__ is f.__annotations__
    assert f.__doc__.startswith("\n        Argument:")
    assert Criterion.forward.__doc__ is None
    code = f.__code__
    assert code.co_varnames == ("self", "x", "y", "exps")
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (3, 0, 0)
    assert (code.co_filename, code.co_firstlineno, code.co_name) == (FILE, 40, "forward")
    assert code.co_flags & (inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS) == 3
    assert str(inspect.signature(f)) == "(self, x, y)"
    assert str(inspect.signature(s.forward)) == "(x, y)"
    assert repr(f).startswith("<function SoftmaxCrossEntropy.forward at 0x")
    f.note = 1
    assert f.__dict__ == {"note": 1}
    del f.note


def test_descriptor_binding(s):
    bound = Criterion().forward
    assert inspect.ismethod(bound) and bound.__func__ is Criterion.forward
    assert s.forward.__self__ is s
    assert S.__dict__["forward"].__get__(None, S) is S.forward


def test_pickling_functions_and_instances(s):
    assert pickle.loads(pickle.dumps(S.forward)) is S.forward
    s(A, B)
    copy = pickle.loads(pickle.dumps(s))
    assert type(copy) is S and np.array_equal(copy.loss, s.loss)


def test_classes_are_ordinary_heap_classes():
    assert Criterion.__doc__ == "\n    Interface for loss functions.\n    "
    assert S.__doc__ == "\n    Softmax loss\n    "
    assert (Criterion.__module__, S.__qualname__) == ("velmora.nn.loss", "SoftmaxCrossEntropy")
    assert list(vars(Criterion))[:6] == ["__module__", "__doc__", "__init__", "__call__", "forward", "derivative"]
    assert list(vars(S))[:5] == ["__module__", "__doc__", "__init__", "forward", "backward"]
    assert S.__bases__ == (Criterion,) and Criterion.__bases__ == (object,)
    assert not hasattr(Criterion, "__orig_bases__")

    class Scaled(SoftmaxCrossEntropy):
        def forward(self, x, y):
            return 2 * super().forward(x, y)

    assert np.array_equal(Scaled()(A, B), 2 * S()(A, B))


def test_module_globals():
    assert loss_module.__doc__ is None
    assert loss_module.np is np and loss_module.os is sys.modules["os"]
    assert loss_module.__test__ == {}
    assert loss_module.__builtins__ is sys.modules["builtins"]
    own = [k for k in vars(loss_module) if not k.startswith("__")]
    assert own == ["np", "os", "Criterion", "SoftmaxCrossEntropy"]


CLASS_STATEMENT = """
import builtins
import numpy, os

class Meta(type):
    prepared = []
    @classmethod
    def __prepare__(mcls, name, bases):
        Meta.prepared.append((name, bases))
        return {}

class Other(type):
    pass

class Base(metaclass=Meta):
    pass

class Entries:
    def __init__(self, entries):
        self.entries = entries
    def __mro_entries__(self, bases):
        return self.entries

real_object = builtins.object
builtins.object = Entries(ENTRIES)
try:
    import velmora.nn.loss as m
finally:
    builtins.object = real_object
"""


def test_class_statement_uses_mro_entries_and_prepare(python):
    result = python(
        CLASS_STATEMENT.replace("ENTRIES", "(Base,)")
        + """
assert m.Criterion.__bases__ == (Base,) and type(m.Criterion) is Meta
assert m.Criterion.__orig_bases__[0].entries == (Base,)
assert [name for name, _ in Meta.prepared] == ["Base", "Criterion", "SoftmaxCrossEntropy"]
assert Meta.prepared[1][1] == (Base,)
assert "__orig_bases__" not in vars(m.SoftmaxCrossEntropy)
print("ok")
"""
    )
    assert result.stdout.strip() == "ok", result.stderr


@pytest.mark.parametrize(
    "entries, message",
    [
        ("[Base]", "TypeError: __mro_entries__ must return a tuple"),
        (
            "(Base, Other('X', (), {}))",
            "TypeError: metaclass conflict: the metaclass of a derived class must be a "
            "(non-strict) subclass of the metaclasses of all its bases",
        ),
    ],
)
def test_class_statement_errors(python, entries, message):
    result = python(CLASS_STATEMENT.replace("ENTRIES", entries))
    assert result.returncode == 1
    lines = result.stderr.strip().splitlines()
    assert lines[-1] == message
    assert lines[-3:-1] == [
        '  File "velmora/nn/loss.py", line 11, in init velmora.nn.loss',
        "    class Criterion(object):",
    ]


def test_builtins_are_cached_at_execution(s):
    import builtins

    real_super = builtins.super
    builtins.super = None
    try:
        SoftmaxCrossEntropy()  # still the super cached at import
    finally:
        builtins.super = real_super


def test_traceback_entry_is_printed_like_a_python_frame(python):
    result = python(
        """
        import numpy as np
        from velmora.nn.loss import SoftmaxCrossEntropy
        SoftmaxCrossEntropy().forward(np.zeros((2, 3)), np.zeros((2, 4)))
        """
    )
    assert '  File "velmora/nn/loss.py", line 54, in velmora.nn.loss.SoftmaxCrossEntropy.forward' in result.stderr
    assert result.stderr.strip().splitlines()[-1].startswith("ValueError: operands could not be broadcast")


def test_unbounded_recursion_between_compiled_calls_is_an_error(s):
    s.forward = s  # __call__ -> s.forward(...) -> __call__ -> ... all compiled
    with pytest.raises(RecursionError):
        s(A, B)


def test_running_a_code_object_by_hand_fails_cleanly(python):
    result = python(
        """
        import types
        from velmora.nn.loss import SoftmaxCrossEntropy
        try:
            types.FunctionType(SoftmaxCrossEntropy.forward.__code__, {})(1, 2, 3)
        except AssertionError:
            print("raised")
        """
    )
    assert (result.returncode, result.stdout.strip()) == (0, "raised"), result.stderr


# Compiled code reads and stores instance attributes without a lookup in the
# class while the class stays unchanged; each case changes what a plain
# attribute access means after that path is warm.
def make_property_class(cls, depth=0):
    """A subclass; it, or its base `depth` levels up, gains the property."""
    made = cls
    for _ in range(depth + 1):
        made = type("WithProperty", (made,), {})
    warm = made()
    warm(A, B)
    made.__mro__[depth].loss = property(lambda self: "read", lambda self, value: setattr(self, "stored", value))
    return made


def make_base_property_class(cls):
    return make_property_class(cls, depth=1)


def make_slots_class(cls):
    class WithSlot(cls):
        __slots__ = ("logits",)

    return WithSlot


def make_getattr_class(cls):
    class WithGetattr(cls):
        def __getattr__(self, name):
            return "fallback"

    return WithGetattr


@pytest.mark.parametrize(
    "make", [make_property_class, make_base_property_class, make_slots_class, make_getattr_class]
)
def test_attribute_access_follows_the_class(make):
    c, i = make(S)(), make(interpreted.SoftmaxCrossEntropy)()
    result_c, result_i = c(A, B), i(A, B)
    assert np.array_equal(result_c, result_i) or result_c == result_i
    for name in ("loss", "stored", "logits", "softmax", "missing"):
        assert str(getattr(c, name, None)) == str(getattr(i, name, None))


def test_construction_stops_at_a_read_only_property_a_base_gains_later():
    raised = []
    for cls in (S, interpreted.SoftmaxCrossEntropy):
        base = type("Base", (cls,), {})
        sub = type("Sub", (base,), {})
        sub()(A, B)  # warm
        base.labels = property(lambda self: B)
        with pytest.raises(AttributeError) as info:
            sub()
        raised.append((str(info.value), last_entry(info)[1:]))
    message = "property '<lambda>' of 'Sub' object has no setter"
    assert raised[0] == (message, (20, "velmora.nn.loss.Criterion.__init__"))
    assert raised[1] == (raised[0][0], (20, "__init__"))


def test_attributes_after_class_change_and_deletion(s):
    s(A, B)
    s.__class__ = type("Other", (S,), {"softmax": property(lambda self: "class")})
    with pytest.raises(TypeError):
        s.backward()  # "class" - labels
    s.__class__ = S
    del s.softmax
    with pytest.raises(AttributeError, match="'SoftmaxCrossEntropy' object has no attribute 'softmax'") as raised:
        s.backward()
    assert last_entry(raised)[1] == 64


def test_attributes_through_a_materialised_or_large_dict():
    for extra in (0, 40):  # past the class's shared keys, instances keep a dict of their own
        c, i = S(), interpreted.SoftmaxCrossEntropy()
        for obj in (c, i):
            for k in range(extra):
                setattr(obj, f"extra{k}", k)
        vars(c)["logits"] = "seen"
        assert c.logits == "seen"
        for step in range(2):
            assert np.array_equal(c(A + step, B), i(A + step, B))
            assert np.array_equal(c.backward(), i.backward())
        assert list(vars(c)) == list(vars(i)) and vars(c)["softmax"] is c.softmax
        vars(c).pop("labels")
        with pytest.raises(AttributeError):
            c.backward()


def test_module_attributes_and_globals_are_read_live(s, monkeypatch):
    fake = type(sys)("fake_numpy")
    asked = []

    def module_getattr(name):
        asked.append(name)
        return getattr(np, name)

    fake.__getattr__ = module_getattr
    fake.exp = np.exp
    monkeypatch.setattr(interpreted, "np", fake)
    interpreted.SoftmaxCrossEntropy()(A, B)
    expected_asked = list(asked)
    assert "exp" not in expected_asked and "max" in expected_asked
    monkeypatch.setattr(loss_module, "np", fake)
    expected = S()(A, B)
    for _ in range(2):  # the second time through remembered dict entries
        asked.clear()
        assert np.array_equal(s(A, B), expected)
        assert asked == expected_asked
    fake.exp = lambda x: np.exp(x) * 2
    assert not np.array_equal(s(A, B), expected)
    del fake.exp
    asked.clear()
    assert np.array_equal(s(A, B), expected) and asked == ["exp", *expected_asked]
    monkeypatch.delattr(loss_module, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        s(A, B)


def returns_one(self, *args, **kwargs):
    return 1


@pytest.mark.parametrize(
    "change",
    [
        {},
        {"__init__": lambda self, *args, **kwargs: setattr(self, "given", (args, kwargs))},
        {"__init__": Criterion.__init__},  # another compiled __init__
        {"__init__": returns_one},
        {"__new__": staticmethod(lambda cls, *args, **kwargs: ("made", args, kwargs))},
    ],
)
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((), {"x": 1}), (tuple(range(20)), {})])
def test_construction_is_type_call(monkeypatch, change, args, kwargs):
    for name, value in change.items():
        monkeypatch.setattr(S, name, value)
    results = []
    for construct in (S, lambda *a, **k: type.__call__(S, *a, **k)):  # the second without vectorcall
        try:
            made = construct(*args, **kwargs)
            results.append(made if isinstance(made, tuple) else (type(made), vars(made)))
        except Exception as error:
            results.append((type(error), str(error)))
    assert results[0] == results[1]


def test_construction_passes_keywords():
    from velmora.sorvane import RNNCell

    cells = []
    for construct in (RNNCell, lambda *a, **k: type.__call__(RNNCell, *a, **k)):
        np.random.seed(0)
        cells.append(construct(3, hidden_size=4))
    assert (cells[0].input_size, cells[0].hidden_size) == (3, 4)
    assert all(np.array_equal(getattr(cells[0], k), getattr(cells[1], k)) for k in ("W_ih", "W_hh", "b_hh"))
