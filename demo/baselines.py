"""What the model is measured against on the held-out text: guesses that need
no training, up to an interpolated count table of character contexts."""

import math

import numpy as np

# The longest context the count table tries.
LONGEST_CONTEXT = 5
# The tail of the training text on which the context length is chosen.
VALIDATION_SHARE = 0.1


def baselines(train, held_out, vocab):
    """Cross-entropy per character of held_out (index arrays; each character
    after the first is predicted, as the model is measured) under guesses that
    need no training: uniform, letter frequencies and letter pairs counted on
    the training text (counts start at one, so no letter is impossible), and
    the count table of best_context's context length."""
    single = np.bincount(train, minlength=vocab) + 1.0
    pairs = np.ones((vocab, vocab))
    np.add.at(pairs, (train[:-1], train[1:]), 1)
    context = best_context(train, vocab)
    return {"uniform guess": math.log(vocab),
            "letter frequencies": -float(np.mean(np.log(single / single.sum())[held_out[1:]])),
            "letter pairs": -float(np.mean(np.log(pairs / pairs.sum(axis=1, keepdims=True))
                                           [held_out[:-1], held_out[1:]])),
            f"count table, {context}-character contexts":
                CountTable(train, vocab, context).loss(held_out)}


def best_context(train, vocab):
    """The context length, 1 to LONGEST_CONTEXT, whose count table of the
    training text but its last tenth predicts that tenth best: chosen on the
    training text alone, never on the held-out text."""
    cut = int(len(train) * (1 - VALIDATION_SHARE))
    longest = min(LONGEST_CONTEXT, longest_context(vocab))
    table = CountTable(train[:cut], vocab, longest)
    losses = {k: table.loss(train[cut:], k) for k in range(1, longest + 1)}
    return min(losses, key=losses.get)


def longest_context(vocab):
    # A context and the character after it are one integer key of int64.
    return max(1, int(63 * math.log(2) / math.log(max(vocab, 2))) - 1)


def keys(text, k, vocab):
    """For each position i >= k of text (an index array), the characters
    text[i - k:i] as one integer in base vocab."""
    ids = np.zeros(len(text) - k, dtype=np.int64)
    for j in range(k):
        ids = ids * vocab + text[j:len(text) - k + j]
    return ids


def lookup(sorted_keys, values, queries):
    """values at the queries' places in sorted_keys, 0 where a query is absent."""
    at = np.minimum(np.searchsorted(sorted_keys, queries), len(sorted_keys) - 1)
    return np.where(sorted_keys[at] == queries, values[at], 0)


class CountTable:
    """Character counts after each context of up to `longest` characters,
    interpolated by Witten-Bell: with c(h, w) the count of w after context h,
    c(h) its total and n(h) the number of distinct characters seen after h,

        P(w | h) = (c(h, w) + n(h) P(w | h')) / (c(h) + n(h)),

    h' being h less its first character, P(w | h) = P(w | h') for a context
    never seen, and the uniform 1 / vocab below the empty context."""

    def __init__(self, text, vocab, longest):
        self.vocab, self.longest = vocab, longest
        self.tables = []
        for k in range(longest + 1):
            pairs, counts = np.unique(keys(text, k, vocab) * vocab + text[k:], return_counts=True)
            contexts, first, distinct = np.unique(pairs // vocab, return_index=True,
                                                  return_counts=True)
            self.tables.append((pairs, counts, contexts, np.add.reduceat(counts, first), distinct))

    def loss(self, text, longest=None):
        """Cross-entropy per character of text (an index array) from its
        second character on, each predicted from up to `longest` (default:
        all the table has) characters before it within text."""
        p = np.full(len(text) - 1, 1 / self.vocab)
        for k in range(min(self.longest if longest is None else longest, len(text) - 1) + 1):
            pairs, counts, contexts, totals, distinct = self.tables[k]
            # Positions from max(k, 1) on have k characters before them in text.
            context = keys(text, k, self.vocab)[max(1 - k, 0):]
            pair = context * self.vocab + text[max(k, 1):]
            total, seen = lookup(contexts, totals, context), lookup(contexts, distinct, context)
            count = lookup(pairs, counts, pair)
            known = total > 0
            tail = p[max(k, 1) - 1:]
            tail[known] = (count[known] + seen[known] * tail[known]) / (total[known] + seen[known])
        return -float(np.mean(np.log(p)))
