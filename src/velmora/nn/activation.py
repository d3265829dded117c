"""Elementwise activations that remember their last output for the backward step."""

import numpy as np

__all__ = ["Sigmoid", "Tanh"]


class Sigmoid:
    """Logistic function 1 / (1 + exp(-z)), elementwise."""

    def __init__(self):
        self.state = None

    def forward(self, z):
        z = np.asarray(z, dtype=np.float64)
        # With e = exp(-|z|), which never overflows: 1 / (1 + e) for z >= 0
        # and e / (1 + e) below, so that both tails stay accurate. The one
        # flag possible is exp's underflow, for |z| > 708, where zero is the
        # correct limit: ignored by default, and silenced on retry when a
        # caller's np.errstate makes it raise.
        try:
            e = np.exp(np.copysign(z, -1.0))
        except FloatingPointError:
            with np.errstate(under="ignore"):
                e = np.exp(np.copysign(z, -1.0))
        self.state = np.maximum(e, z >= 0.0) / (1.0 + e)
        return self.state

    def backward(self, grad):
        return grad * self.state * (1.0 - self.state)


class Tanh:
    """Hyperbolic tangent, elementwise."""

    def __init__(self):
        self.state = None

    def forward(self, z):
        self.state = np.tanh(z)
        return self.state

    def backward(self, grad, state=None):
        # Callers that keep the activation output themselves (possibly in a
        # different layout from the last forward) pass it as ``state``.
        if state is None:
            state = self.state
        return grad * (1.0 - state**2)
