"""Instructions per small step, by where they are spent.

Usage: .venv/bin/python bench/instructions.py [--filter SUBSTR] [--side SIDE] [--jobs N]

Each case of bench/run.py named in CASES below runs on each side (compiled,
baseline, interpreted: see bench/run.py) in an interpreter of its own under
`valgrind --tool=callgrind`, with OPENBLAS_NUM_THREADS=1 and PYTHONHASHSEED=0,
at two run lengths. A step's count is the difference between the two runs
divided by the difference in steps, so that start-up, imports and set-up
cancel out. Callgrind counts the same on every run to well under 1%, whatever
else the machine does.

Each function's self (exclusive) instructions go to one group, by the object
file that holds it and, within NumPy, by its name:

- kernels: in NumPy's objects, the inner loops: functions named after their
  type in capitals (`DOUBLE_add_X86_V3`, `DOUBLE_tanh`, `LONG_copyswap`; not
  the item getters and setters, which convert Python objects), the copy and
  cast loops (`_contig_to_contig`, `_aligned_strided_to_contig_size8_srcstride0`,
  `_aligned_cast_long_to_double`) and anything named `simd`/`npyv_`; BLAS
  (any object whose name holds `blas`, as NumPy's bundled OpenBLAS does);
  libm and libmvec.
- NumPy: the rest of NumPy's objects (those under a `numpy` or `numpy.libs`
  folder): dispatch, loop selection, array creation and deallocation,
  argument parsing, iterators and their buffers.
- CPython: libpython and the python executable, and the standard library's
  extension modules (`lib-dynload`).
- frame: velmora's own extension modules (the `velmora` and `models`
  packages).
- libc/allocator: libc (malloc, free, memcpy, memset) and the dynamic loader
  (`__tls_get_addr`, through which objects loaded at run time reach their
  thread-local variables).
- other: anything else (libstdc++, libgcc, code valgrind cannot place).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import timeit
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))

# (short name, label of the case in bench/run.py, steps of the short run, of the long run)
CASES = [
    ("GRU hidden 8", "GRUCell forward+backward, sizes 8", 100, 600),
    ("GRU hidden 64", "GRUCell forward+backward, sizes 64 (the demo's)", 100, 600),
    ("RNN batch 4 width 8", "RNNCell forward+backward, batch 4, sizes 8", 100, 1100),
    ("loss 4x10", "SoftmaxCrossEntropy forward+backward, 4 x 10", 100, 1100),
    ("inference 50 steps", "`inference`, 50 steps, sizes 16, 30 classes", 5, 30),
]
SIDES = ("compiled", "baseline", "interpreted")
GROUPS = ("NumPy", "kernels", "CPython", "frame", "libc/allocator", "other")

NUMPY_KERNEL = re.compile(
    r"^(?!.*[sg]etitem)(?:[A-Z]+_)+[a-z]"  # type-named loops, not item conversions
    r"|^_(?:aligned_)?(?:swap_|swap_pair_)?(?:contig|strided|cast)_"  # copies and casts
    r"|simd|npyv_")


def group(obj, fn):
    """The group of the function fn in the object file obj (full paths)."""
    base = os.path.basename(obj)
    parts = obj.split(os.sep)
    if "blas" in base.lower() or base.startswith(("libm.so", "libm-", "libmvec")):
        return "kernels"
    if "numpy" in parts or "numpy.libs" in parts:
        return "kernels" if NUMPY_KERNEL.search(fn) else "NumPy"
    if base.startswith(("libpython", "python")) or "lib-dynload" in parts:
        return "CPython"
    if "velmora" in parts or "models" in parts:
        return "frame"
    if base.startswith(("libc.so", "libc-", "ld-linux")):
        return "libc/allocator"
    return "other"


# A cost line: a position (line number, or +n/-n relative, or * for the same),
# then the events' counts.
COST_LINE = re.compile(r"^[0-9+\-*]")
NAME_LINE = re.compile(r"^(ob|fl|fi|fe|fn|cob|cfi|cfl|cfn)=(?:\((\d+)\))?\s*(.*)$")
# Name tables shared by the keys: objects, files, functions.
TABLE = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl", "fn": "fn", "cfn": "fn"}


def self_costs(path):
    """{(object, function): self instructions} of a callgrind output file
    (with Ir its only event), and the file's total."""
    tables = {"ob": {}, "fl": {}, "fn": {}}
    costs = {}
    obj = fn = ""
    after_call = False
    total = None
    with open(path) as f:
        for line in f:
            if COST_LINE.match(line):
                # The line after calls= is the call's inclusive cost, which
                # belongs to the callee, not to this function's own.
                if not after_call:
                    fields = line.split()
                    if len(fields) > 1:
                        costs[obj, fn] = costs.get((obj, fn), 0) + int(fields[1])
                after_call = False
            elif line.startswith("calls="):
                after_call = True
            elif m := NAME_LINE.match(line):
                key, ident, name = m.groups()
                table = tables[TABLE[key]]
                if ident is not None:
                    name = table.setdefault(ident, name) if name else table[ident]
                if key == "ob":
                    obj = name
                elif key == "fn":
                    fn = name
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    return costs, total


def by_group(costs):
    sums = dict.fromkeys(GROUPS, 0)
    for (obj, fn), n in costs.items():
        sums[group(obj, fn)] += n
    return sums


def count(case, side, steps):
    """{group: instructions} of one run of the case's step, steps times."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONHASHSEED="0")
        proc = subprocess.run(
            ["valgrind", "--tool=callgrind", "--dump-instr=no", f"--callgrind-out-file={out}",
             sys.executable, os.path.abspath(__file__), "--step", case, side, str(steps)],
            env=env, capture_output=True, text=True)
        if proc.returncode:
            raise RuntimeError(f"{case}, {side}, {steps} steps: exit {proc.returncode}\n{proc.stderr[-3000:]}")
        costs, total = self_costs(out)
    sums = by_group(costs)
    if total is not None and sum(sums.values()) != total:
        raise RuntimeError(f"{case}, {side}: self costs add up to {sum(sums.values())}, the file says {total}")
    return sums


def run_step(label, side, steps):
    """In the child: set the case up as bench/run.py does and run its step."""
    sys.path.insert(0, HERE)
    import run

    (case,) = [c for c in run.CASES if c.label == label]
    sides, notes = run.load_sides()
    if notes:
        sys.exit("; ".join(notes))
    timer = timeit.Timer(case.stmt, globals=run.namespace(case, sides[side]))
    timer.timeit(1)  # the first call fills caches that later ones find
    timer.timeit(steps)


@dataclass
class Row:
    name: str
    side: str
    per_step: dict  # group -> instructions per step


def fmt_k(n):
    return f"{n / 1000:.1f}k"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--filter", metavar="SUBSTR", action="append", default=[],
                    help="only cases whose name contains SUBSTR (repeatable)")
    ap.add_argument("--side", choices=SIDES, action="append", help="only this side (repeatable)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="valgrind runs at once")
    ap.add_argument("--step", nargs=3, metavar=("LABEL", "SIDE", "STEPS"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.step:
        label, side, steps = args.step
        run_step(label, side, int(steps))
        return 0

    cases = [c for c in CASES if not args.filter or any(f.lower() in c[0].lower() for f in args.filter)]
    sides = args.side or SIDES
    runs = {(name, side, steps): label for name, label, short, long in cases for side in sides
            for steps in (short, long)}
    results = {}
    with ThreadPoolExecutor(args.jobs) as pool:
        futures = {key: pool.submit(count, label, key[1], key[2]) for key, label in runs.items()}
        for key, future in futures.items():
            results[key] = future.result()
            print("counted {}, {}, {} steps".format(*key), file=sys.stderr, flush=True)

    rows = []
    for name, _, short, long in cases:
        for side in sides:
            a, b = results[name, side, short], results[name, side, long]
            rows.append(Row(name, side, {g: (b[g] - a[g]) / (long - short) for g in GROUPS}))

    print("Instructions per step (callgrind, one BLAS thread), self costs by group:")
    print()
    print("| case | side | total | " + " | ".join(GROUPS) + " | total / baseline |")
    print("|---|---|---:|" + "---:|" * len(GROUPS) + "---:|")
    for row in rows:
        total = sum(row.per_step.values())
        baseline = [r for r in rows if r.name == row.name and r.side == "baseline"]
        ratio = f"{total / sum(baseline[0].per_step.values()):.2f}" if baseline else ""
        cells = " | ".join(fmt_k(row.per_step[g]) for g in GROUPS)
        print(f"| {row.name} | {row.side} | {fmt_k(total)} | {cells} | {ratio} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
