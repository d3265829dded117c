"""Ctrl-C (SIGINT) and SIGTERM as requests to stop cleanly: the run saves
what it has and exits with 128 + the signal's number, as a shell reports a
process the signal ended."""

import contextlib
import os
import signal
import sys

SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum

    @property
    def exit_status(self):
        return 128 + self.signum


class Interrupts:
    """While entered, the first SIGINT or SIGTERM raises Interrupted where the
    program is, or, within deferred(), as the block ends, so that the block
    (an update, a file being written) is never left half done.  A second
    signal quits at once."""

    def __init__(self):
        self.signum = None
        self.pending = False  # noted within deferred(), not yet raised
        self.deferring = 0

    def __enter__(self):
        self.previous = {s: signal.signal(s, self.handle) for s in SIGNALS}
        return self

    def __exit__(self, *exc):
        for s, handler in self.previous.items():
            signal.signal(s, handler)

    def handle(self, signum, frame):
        if self.signum is not None:
            sys.stderr.write(f"\n{signal.Signals(signum).name} again: stopped at once\n")
            sys.stderr.flush()
            os._exit(128 + signum)
        self.signum = signum
        if self.deferring:
            self.pending = True
        else:
            raise Interrupted(signum)

    @contextlib.contextmanager
    def deferred(self):
        self.deferring += 1
        try:
            yield
        finally:
            self.deferring -= 1
        if self.pending and not self.deferring:
            self.pending = False
            raise Interrupted(self.signum)
