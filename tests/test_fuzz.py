"""Arbitrary calls into the compiled modules: every constructor, method and
module function, called with arbitrary objects and arrays, on instances whose
attributes (and modules whose globals) were replaced by such objects between
calls, must either return or raise an ordinary exception.

The program runs in a child interpreter (this file run as a script), so that a
crash fails the test instead of ending the test run."""

import os
import subprocess
import sys

import pytest

MODULES = ["velmora.nn.loss", "velmora.sorvane", "velmora.quenlet", "models.lintaro",
           "velmora.nn.activation", "velmora.nn.linear"]


@pytest.mark.parametrize("module", MODULES + ["execution"])
def test_arbitrary_calls_return_or_raise(module):
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), module],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-8000:]
    returned, raised = map(int, proc.stdout.split()[-2:])
    # Calls reach both the end of method bodies and their failures; every
    # module execution fails, so that each one runs afresh.
    assert (returned > 100, raised > 100) == (module != "execution", True), proc.stdout


def fuzz(module_name, examples):
    import builtins
    import copy
    import faulthandler
    import gc
    import importlib
    import inspect
    import pickle
    import traceback
    import types
    import warnings

    import numpy as np
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st
    from hypothesis.extra import numpy as hnp

    # The objects of the imports above stay out of the collections the
    # programs ask for: walking them took a third of the time, while the
    # modules under test, imported below, are walked as before.
    gc.freeze()
    faulthandler.enable()
    # NumPy's floating-point warnings become exceptions raised inside the
    # compiled statements.
    warnings.simplefilter("ignore")
    warnings.filterwarnings("error", category=RuntimeWarning)

    executing = module_name == "execution"
    # Module executions are tried on modules not imported yet.
    modules = {name: importlib.import_module(name) for name in MODULES[: 1 if executing else None]}
    module = modules.get(module_name, modules["velmora.nn.loss"])

    def own_classes(m):
        return [v for v in vars(m).values() if isinstance(v, type) and v.__module__ == m.__name__]

    def compiled_functions(m):
        return [f for owner in [m, *own_classes(m)] for f in vars(owner).values()
                if type(f).__name__ == "function" and not isinstance(f, types.FunctionType)]

    # Every constructor, method and module function of the module under test.
    functions = compiled_functions(module)
    targets = own_classes(module) + functions

    class Boom(Exception):
        pass

    errors = [Boom, TypeError, ValueError, AttributeError, IndexError, KeyError,
              StopIteration, RecursionError, MemoryError, OverflowError]
    protocols = ["__array__", "__array_ufunc__", "__array_function__",
                 "__len__", "__iter__", "__next__", "__getitem__", "__setitem__", "__index__",
                 "__int__", "__float__", "__bool__", "__eq__", "__ne__", "__lt__", "__hash__",
                 "__call__", "__add__", "__radd__", "__iadd__", "__sub__", "__rsub__",
                 "__mul__", "__rmul__", "__truediv__", "__rtruediv__", "__matmul__",
                 "__rmatmul__", "__neg__", "__mro_entries__", "__reduce_ex__"]

    def hostile_class(error):
        def fail(*args, **kwargs):
            raise error("hostile")

        def getattr_(self, name):
            if name.startswith("_"):  # left to the reporting of examples
                raise AttributeError(name)
            fail()

        namespace = dict.fromkeys(protocols, fail) | {"__getattr__": getattr_}
        return type(f"Raises{error.__name__}", (), namespace)

    hostiles = [hostile_class(e)() for e in errors]

    class Duck:
        """Answers every attribute, call, item and operator with its value;
        iterates to `length` copies of it."""

        def __init__(self, value, length):
            self.value, self.length = value, length

        def __getattr__(self, name):
            if name.startswith("_"):
                raise AttributeError(name)
            return self

        def __call__(self, *args, **kwargs):
            return self.value

        def __getitem__(self, key):
            return self.value

        def __iter__(self):
            return iter([self.value] * self.length)

        def answer(self, *args):
            return self.value

        __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = answer
        __rtruediv__ = __matmul__ = __rmatmul__ = __iadd__ = __neg__ = answer

    class Faulty:
        """Iterates `count` items, then raises."""

        def __init__(self, count, error):
            self.count, self.error = count, error

        def __iter__(self):
            for _ in range(self.count):
                yield 1.0
            raise self.error("iteration")

    class Sub(np.ndarray):
        pass

    class NoUfunc(np.ndarray):
        __array_ufunc__ = None

    class UfuncRaises(np.ndarray):
        def __array_ufunc__(self, *args, **kwargs):
            raise Boom("ufunc")

        def __array_function__(self, *args, **kwargs):
            raise Boom("function")

    class FinalizeRaises(np.ndarray):
        armed = False

        def __array_finalize__(self, obj):
            if FinalizeRaises.armed:
                raise Boom("finalize")

    def finalize_raises(a):
        FinalizeRaises.armed = False
        view = a.view(FinalizeRaises)
        FinalizeRaises.armed = True
        return view

    def readonly(a):
        a = a.copy()
        a.flags.writeable = False
        return a

    wrappers = [
        lambda a: a,
        lambda a: a.view(Sub),
        lambda a: a.view(NoUfunc),
        lambda a: a.view(UfuncRaises),
        finalize_raises,
        readonly,
        lambda a: a.T,
        lambda a: a[::-1] if a.ndim else a,
        lambda a: np.asmatrix(a) if a.ndim == 2 else a,
        lambda a: np.ma.masked_array(a, mask=np.ones(a.shape, bool)),
    ]

    def pick(pool):
        """One of `pool`, drawn by index so that no example compares its objects."""
        return st.integers(0, len(pool) - 1).map(pool.__getitem__)

    small_ints = st.integers(-2, 5)
    dtypes = [np.float64, np.float32, np.float16, np.int64, np.int8, np.uint8, np.bool_,
              np.complex128, np.dtype("U2"), np.dtype("S2"), np.dtype("M8[s]"),
              np.dtype("m8[s]"), np.dtype([("a", "f8"), ("b", "i4")]), np.dtype(object)]

    def elements(dtype):
        dtype = np.dtype(dtype)
        if dtype.kind in "iu":
            return small_ints.filter(lambda v: v >= 0 or dtype.kind == "i")
        return None

    def object_array(shape, items):
        a = np.empty(shape, dtype=object)
        for i, index in enumerate(np.ndindex(shape)):
            a[index] = items[i % len(items)]
        return a

    object_items = st.lists(pick([None, 1, 2.5, "a", (), *hostiles]), min_size=1, max_size=3)

    def arrays(shapes, dtype_choices=dtypes):
        base = st.one_of(
            pick(dtype_choices).flatmap(lambda dt: hnp.arrays(dt, shapes, elements=elements(dt))),
            st.builds(object_array, shapes, object_items),
        )
        return st.builds(lambda a, wrap: wrap(a), base, pick(wrappers))

    any_shape = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)
    scalars = st.one_of(
        st.none(), st.booleans(), small_ints,
        st.sampled_from([2**63, -(2**70), 10**30, np.int64(3), np.uint64(2**64 - 1),
                         np.float32(1.5), np.bool_(True), 1e300, float("nan"), -0.0, 1j]),
        st.floats(), st.text(max_size=3), st.binary(max_size=2),
    )
    specials = pick(
        hostiles
        + [np, module, object, int, np.ndarray, Boom("value"), iter([1, 2]), {"shape": (1,)}]
        + [c for m in modules.values() for c in own_classes(m)]
        + functions
    )
    recursive_list = []
    recursive_list.append(recursive_list)

    values = st.recursive(
        st.one_of(scalars, arrays(any_shape), specials, st.just(recursive_list)),
        lambda inner: st.one_of(
            st.lists(inner, max_size=3),
            st.tuples(inner, inner),
            st.builds(Duck, inner, st.integers(0, 3)),
            st.builds(Faulty, st.integers(0, 3), pick(errors)),
        ),
        max_leaves=4,
    )

    def applied(change, a):
        try:
            return change(a)
        except Exception:  # not for this dtype
            return a

    reshapes = [lambda a: a.reshape(1, -1), lambda a: a[..., None], lambda a: a[:0],
                lambda a: a.sum(), lambda a: a.ravel(), lambda a: np.concatenate([a, a])]

    def changed(value):
        """A variant of the value (another dtype, layout, subclass or shape), or
        anything at all."""
        options = [values, pick(instances_now)]
        if isinstance(value, np.ndarray):
            plain = np.asarray(value)  # what a subclass holds, without its methods
            options += [
                pick(wrappers).map(lambda wrap: applied(wrap, plain.copy())),
                pick(dtypes).map(lambda dt: applied(lambda a: a.astype(dt), plain)),
                pick(reshapes).map(lambda reshape: applied(reshape, plain)),
            ]
        elif type(value) is int:
            options += [pick([np.int64(value % 8), float(value), str(value), value + 1, 0, -1])]
        return st.one_of(options)

    D, H, C, B = 2, 3, 4, 2  # the sizes the instances are made with

    def fresh_instances():
        made = [
            modules["velmora.nn.loss"].SoftmaxCrossEntropy(),
            modules["velmora.nn.loss"].Criterion(),
            modules["velmora.sorvane"].RNNCell(D, H),
            modules["velmora.quenlet"].GRUCell(D, H),
            modules["models.lintaro"].CharacterPredictor(D, H, C),
            modules["velmora.nn.activation"].Sigmoid(),
            modules["velmora.nn.activation"].Tanh(),
            modules["velmora.nn.linear"].Linear(D, H),
        ]
        made[0](np.zeros((B, H)), np.eye(H)[:B])
        for activation in made[5:7]:
            activation.forward(np.zeros((B, H)))
        made[7](np.zeros((B, D)))
        made[3](np.zeros(D), np.zeros(H))
        return made

    def valid_arguments(predictor):
        """Arguments (self aside) with which each function runs to its end."""
        r = np.random.default_rng(0).standard_normal
        gru_weights = [r((H, D)) for _ in range(3)] + [r((H, H)) for _ in range(3)] + [
            r(H) for _ in range(6)]
        scores = [r((B, H)), np.eye(H)[:B]]
        rnn_step = [r((B, D)), r((B, H))]
        gru_step = [r(D), r(H)]
        return {
            "Criterion.__init__": [], "Criterion.__call__": scores,
            "Criterion.forward": scores, "Criterion.derivative": [],
            "SoftmaxCrossEntropy.__init__": [], "SoftmaxCrossEntropy.forward": scores,
            "SoftmaxCrossEntropy.backward": [],
            "RNNCell.__init__": [D, H], "RNNCell.zero_grad": [],
            "RNNCell.init_weights": [r((H, D)), r((H, H)), r(H), r(H)],
            "RNNCell.__call__": rnn_step, "RNNCell.forward": rnn_step,
            "RNNCell.backward": [r((B, H)), np.tanh(r((B, H))), r((B, D)), r((B, H))],
            "GRUCell.__init__": [D, H], "GRUCell.init_weights": gru_weights,
            "GRUCell.__call__": gru_step, "GRUCell.forward": gru_step, "GRUCell.backward": [r(H)],
            "CharacterPredictor.__init__": [D, H, C],
            "CharacterPredictor.init_rnn_weights": gru_weights,
            "CharacterPredictor.__call__": gru_step, "CharacterPredictor.forward": gru_step,
            "inference": [predictor, r((3, D))],
            "Sigmoid.__init__": [], "Sigmoid.forward": [r((B, H))], "Sigmoid.backward": [r((B, H))],
            "Tanh.__init__": [], "Tanh.forward": [r((B, H))],
            "Tanh.backward": [r((B, H)), np.tanh(r((B, H)))],
            "Linear.__init__": [D, H], "Linear.__call__": [r((B, D))],
            "Linear.forward": [r((B, D))], "Linear.backward": [r((B, H))],
        }

    # Fixed per class, so that what is drawn never depends on earlier calls.
    attribute_names = {} if executing else {
        type(i): sorted(vars(i)) + ["forward", "__call__", "zz"] for i in fresh_instances()}
    instances_now = []  # those of the running example

    global_names = ["np", "Sigmoid", "Tanh", "GRUCell", "Linear", "Criterion",
                    "SoftmaxCrossEntropy", "CharacterPredictor", "__builtins__"]
    function_attributes = ["__doc__", "__module__", "__annotations__", "__dict__", "note"]
    outcomes = {"returned": 0, "raised": 0}
    # What callers do with a function object, given an arbitrary value.
    looks = [
        lambda f, v: repr(f), lambda f, v: pickle.dumps(f), lambda f, v: inspect.signature(f),
        lambda f, v: copy.deepcopy(f), lambda f, v: dir(f), lambda f, v: f.__reduce__(),
        lambda f, v: f.__get__(v), lambda f, v: f.__get__(None, v), lambda f, v: f.__get__(v, v),
        lambda f, v: f.__code__.replace(), lambda f, v: [getattr(f, n, None) for n in dir(f)],
    ]

    compiled = [f"<function {f.__qualname__} at " for m in modules.values()
                for f in compiled_functions(m)]

    def misused_api(e):
        """A SystemError reports a C-API misuse, unless it is NumPy's: on object
        arrays, np.dot goes on calling Python operators after one has failed."""
        message = str(e)
        return isinstance(e, SystemError) and (
            "returned a result with an exception set" not in message
            or any(name in message for name in compiled))

    def attempt(call):
        try:
            call()
        except Exception as e:
            assert not misused_api(e), repr(e)
            traceback.format_exception(e)  # walks the entries the frame added
            outcomes["raised"] += 1
        else:
            outcomes["returned"] += 1

    def call(data, target):
        """Calls the target with its valid arguments, one or two of them changed;
        sometimes a wrong count, and trailing arguments by keyword, some misnamed."""
        function = target.__init__ if isinstance(target, type) else target
        params = list(function.__code__.co_varnames[: function.__code__.co_argcount])
        args = list(valid_arguments(instances_now[-1])[function.__qualname__])
        for index in data.draw(st.lists(st.integers(0, len(args) - 1), max_size=2)) if args else []:
            args[index] = data.draw(changed(args[index]))
        style = data.draw(st.sampled_from(["plain", "bound", "call", "dict"]))
        unbound = None
        if params[0] == "self":
            params = params[1:]
            if not isinstance(target, type):
                owner = function.__qualname__.split(".")[0]
                same_class = [i for i in instances_now if type(i).__name__ == owner]
                instance = data.draw(st.one_of(pick(same_class), pick(instances_now), values))
                if style == "bound":
                    unbound = target  # bound in the call, which may raise
                else:
                    params, args = ["self", *params], [instance, *args]
        if data.draw(st.integers(0, 5)) == 0:
            args = args[: data.draw(st.integers(0, len(args)))] + data.draw(
                st.lists(values, max_size=2))
        by_keyword = data.draw(st.integers(0, len(args)))
        first = len(args) - by_keyword
        names = [params[i] if i < len(params) else f"extra{i}" for i in range(first, len(args))]
        names = [n if data.draw(st.integers(0, 9)) else data.draw(
            st.sampled_from(["z", "self", "x" * 300, *params])) for n in names]
        names = data.draw(st.permutations(names))
        kwargs = dict(zip(names, args[first:]))
        args = args[:first]
        if unbound is not None:
            attempt(lambda: unbound.__get__(instance)(*args, **kwargs))
        elif style == "call":
            attempt(lambda: target.__call__(*args, **kwargs))
        elif style == "dict":
            attempt(lambda: type(target).__call__(target, *args, **kwargs))
        else:
            attempt(lambda: target(*args, **kwargs))

    @settings(max_examples=examples, derandomize=True, database=None, deadline=None,
              suppress_health_check=list(HealthCheck), print_blob=False)
    @given(st.data())
    def program(data):
        instances_now[:] = fresh_instances()
        saved_globals = []
        try:
            for _ in range(data.draw(st.integers(1, 20))):
                op = data.draw(st.sampled_from(
                    ["call"] * 6 + ["setattr"] * 3 + ["delattr", "global", "function", "collect"]))
                instance = data.draw(pick(instances_now))
                if op == "call":
                    call(data, data.draw(st.sampled_from(targets)))
                elif op in ("setattr", "delattr"):
                    name = data.draw(st.sampled_from(attribute_names[type(instance)]))
                    if op == "delattr":
                        attempt(lambda: delattr(instance, name))
                    else:
                        setattr(instance, name, data.draw(changed(getattr(instance, name, None))))
                elif op == "global":
                    target_module = data.draw(st.sampled_from(list(modules.values())))
                    name = data.draw(st.sampled_from(global_names))
                    namespace = vars(target_module)
                    saved_globals.append((namespace, name, namespace.get(name, saved_globals)))
                    if data.draw(st.booleans()):
                        namespace.pop(name, None)
                    else:
                        namespace[name] = data.draw(changed(namespace.get(name)))
                elif op == "function":
                    f = data.draw(st.sampled_from(functions))
                    name = data.draw(st.sampled_from(function_attributes))
                    before = {n: getattr(f, n) for n in function_attributes[:4]}
                    value = data.draw(values)
                    try:
                        attempt(lambda: setattr(f, name, value))
                        if data.draw(st.booleans()):
                            attempt(lambda: delattr(f, name))
                        for look in looks:
                            attempt(lambda: look(f, value))
                    finally:
                        f.__dict__ = {}
                        for n, v in before.items():
                            setattr(f, n, v)
                elif op == "collect":
                    gc.collect()
        finally:
            for namespace, name, value in reversed(saved_globals):
                if value is saved_globals:
                    namespace.pop(name, None)
                else:
                    namespace[name] = value

    class Entries:
        """A base that stands for other bases in a class statement."""

        def __init__(self, entries):
            self.entries = entries

        def __mro_entries__(self, bases):
            return self.entries

    def base_with_namespace(namespace):
        """A class whose metaclass prepares `namespace` for the class statement."""
        meta = type("Meta", (type,), {"__prepare__": classmethod(lambda *args: namespace)})
        return meta("Base", (), {})

    def star_source(names, entries, listed):
        source = types.ModuleType("source")
        vars(source).update(entries)
        if listed:
            source.__all__ = names
        return source

    real_object = builtins.object
    sources = ["velmora.nn.activation", "velmora.nn.linear", "velmora.quenlet"]
    originals = {name: importlib.import_module(name) for name in sources[:2]}
    names = st.one_of(st.sampled_from(["Tanh", "Sigmoid", "Linear", "GRUCell", "np", "", "_x"]),
                      st.text(max_size=2), st.integers(), st.none())
    source_modules = st.one_of(
        st.builds(star_source, st.one_of(st.lists(names, max_size=4), values),
                  st.dictionaries(names, values, max_size=4), st.booleans()),
        values, st.just(None), pick(list(originals.values())))
    # No class among them, so that the class statement fails and every example
    # executes the module afresh.
    not_classes = values.filter(lambda v: not isinstance(v, type))
    bases = st.one_of(not_classes, st.builds(Entries, st.one_of(st.tuples(not_classes), not_classes)),
                      st.builds(base_with_namespace, not_classes))

    @settings(max_examples=4 * examples, derandomize=True, database=None, deadline=None,
              suppress_health_check=list(HealthCheck), print_blob=False)  # quick ones
    @given(st.data())
    def executions(data):
        """Imports a module whose star-imported modules and whose class base
        `object` are arbitrary objects."""
        target = data.draw(st.sampled_from(["velmora.sorvane", "velmora.quenlet", "models.lintaro"]))
        replaced = {name: data.draw(source_modules) for name in sources
                    if name != target and data.draw(st.booleans())}
        base = data.draw(bases)
        saved = {name: sys.modules.get(name, sources) for name in replaced}
        sys.modules.update(replaced)
        try:
            builtins.object = base
            attempt(lambda: importlib.import_module(target))
        finally:
            builtins.object = real_object
            for name, value in saved.items():
                if value is sources:
                    sys.modules.pop(name, None)
                else:
                    sys.modules[name] = value

    if executing:
        executions()
    else:
        program()
    print("returned raised", outcomes["returned"], outcomes["raised"])


if __name__ == "__main__":
    # No fewer: every module's programs still met an outcome not met before
    # (a function raising a type of exception at a statement) past the 200th
    # program run (four modules past the 230th), and the executions their
    # first MemoryError at the 949th of 1,000.
    fuzz(sys.argv[1], int(os.environ.get("VELMORA_FUZZ_EXAMPLES", "250")))
