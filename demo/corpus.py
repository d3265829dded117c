"""The text to learn and its split: the default corpus of standard-library
docstrings, documents, and the whole documents held out."""

import ast
import os
import platform
import re
import sys
import sysconfig
from typing import NamedTuple

import numpy as np


# Documents are separated by two blank lines, paragraphs by one.
DOCUMENT_BREAK = re.compile(r"\n[ \t]*\n(?:[ \t]*\n)+")
PARAGRAPH_BREAK = re.compile(r"\n(?:[ \t]*\n)+")


# The default corpus: this many characters of whole docstrings, enough that a
# default run reads most of its text only once or twice, and a held-out tenth
# that is measured in about a second.
STDLIB_SIZE = 300_000


# Test suites hold strings made to break parsers; installed packages are not
# the standard library.
STDLIB_SKIPPED = {"test", "tests", "idle_test", "site-packages", "__pycache__"}
# Printable ASCII and line breaks: the few docstrings with other characters
# would add rare letters the model has no chance to learn.
PLAIN_TEXT = re.compile(r"[ -~\n]*")


def stdlib_docstrings():
    """Every distinct docstring of the running interpreter's standard library,
    in the order of its source files, with runs of blank lines made single.

    The sources are parsed, never imported: some modules act when imported
    (one opens a web browser).
    """
    root = sysconfig.get_paths()["stdlib"]
    docs = {}
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(set(subfolders) - STDLIB_SKIPPED)
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            with open(os.path.join(folder, name), "rb") as f:
                source = f.read()
            try:
                tree = ast.parse(source)
            except (SyntaxError, ValueError):
                continue
            for node in ast.walk(tree):
                if isinstance(node, (ast.Module, ast.ClassDef,
                                     ast.FunctionDef, ast.AsyncFunctionDef)):
                    doc = ast.get_docstring(node)
                    if doc and PLAIN_TEXT.fullmatch(doc):
                        docs.setdefault(PARAGRAPH_BREAK.sub("\n\n", doc.strip()))
    return list(docs)


def stdlib_corpus():
    """The path of the default corpus, built on first use: a fixed random draw
    of whole standard-library docstrings, STDLIB_SIZE characters or just over,
    in their source order and separated by two blank lines."""
    path = os.path.join("out", f"stdlib-docstrings-{platform.python_version()}.txt")
    if os.path.exists(path):
        return path
    docs = stdlib_docstrings()
    chosen, size = [], 0
    for i in np.random.default_rng(0).permutation(len(docs)):
        if size >= STDLIB_SIZE:
            break
        chosen.append(i)
        size += len(docs[i])
    try:
        os.makedirs("out", exist_ok=True)
        # Written whole or not at all, so an interrupted build is not taken for the corpus.
        with open(path + ".part", "w", encoding="utf-8") as f:
            f.write("\n\n\n".join(docs[i] for i in sorted(chosen)) + "\n")
        os.replace(path + ".part", path)
    except OSError as e:
        sys.exit(f"error: cannot write the corpus cache {path}: {e.strerror}")
    return path


class Split(NamedTuple):
    train: str
    held_out: str
    documents: int   # distinct documents
    held_documents: int
    repeats: int     # documents dropped as repeats of earlier ones


class CorpusError(Exception):
    """A corpus that cannot be trained on; the message says why in one line."""


def split_documents(text):
    """(documents, separator): the parts of text between two blank lines or,
    in a text without such breaks, its paragraphs."""
    for brk, separator in ((DOCUMENT_BREAK, "\n\n\n"), (PARAGRAPH_BREAK, "\n\n")):
        docs = [d.strip("\n") for d in brk.split(text) if d.strip()]
        if len(docs) > 1:
            break
    return docs, separator


def hold_out(docs):
    """(training documents, held-out documents): whole documents, drawn in a
    fixed random order until they hold a tenth of the text, are held out; at
    least one is left to train on.  The draw is the same for every --seed, so
    runs with different seeds are measured on the same text."""
    order = np.random.default_rng(0).permutation(len(docs))
    tenth = sum(map(len, docs)) / 10
    held, size = set(), 0
    for i in order[:-1]:
        if size >= tenth:
            break
        held.add(i)
        size += len(docs[i])
    return ([docs[i] for i in order if i not in held],
            [docs[i] for i in order if i in held])


def load_corpus(path, window):
    """The Split of the UTF-8 text at path, with repeated documents dropped so
    that no held-out document is also trained on."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError as e:
        raise CorpusError(f"{path} is not UTF-8 text ({e.reason} at byte {e.start})") from e
    except OSError as e:
        raise CorpusError(f"cannot read the corpus {path}: {e.strerror}") from e
    docs, separator = split_documents(text)
    distinct = list(dict.fromkeys(docs))
    if len(distinct) < 2:
        raise CorpusError(f"{path} needs at least two different documents or paragraphs, "
                          "separated by blank lines, to hold one out")
    train, held = hold_out(distinct)
    split = Split(separator.join(train), separator.join(held), len(distinct), len(held),
                  len(docs) - len(distinct))
    if len(split.train) < window + 1 or len(split.held_out) < 2:
        raise CorpusError(f"{path} is too short: {len(split.train)} characters to train on "
                          f"need {window + 1} for a window of {window}, and "
                          f"{len(split.held_out)} held out need at least 2")
    return split
