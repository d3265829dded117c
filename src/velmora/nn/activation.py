"""Elementwise activations that remember their last output for the backward step."""

import numpy as np

__all__ = ["Sigmoid", "Tanh"]


class Sigmoid:
    """Logistic function 1 / (1 + exp(-z)), elementwise."""

    def __init__(self):
        self.state = None

    def forward(self, z):
        z = np.asarray(z, dtype=np.float64)
        # exp(-|z|) never overflows; picking the formula by sign keeps both
        # tails accurate.  Underflow to zero is the correct limit, so it is
        # silenced even under a caller's np.errstate(all="raise").
        with np.errstate(under="ignore"):
            e = np.exp(-np.abs(z))
            self.state = np.where(z >= 0, 1.0 / (1.0 + e), e / (1.0 + e))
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
