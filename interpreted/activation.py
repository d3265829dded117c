# Interpreted rendering of velmora.nn.activation; every statement sits on the
# line the compiled module reports for it.  Keep the line numbers fixed when editing.
"""Elementwise activations that remember their last output for the backward step."""

import numpy as np

__all__ = ["Sigmoid", "Tanh"]

# Operands as read-only float64 arrays rather than Python floats, which NumPy
# would convert at every call.
_ONE = np.array(1.0)
_MINUS_ONE = np.array(-1.0)
_ONE.flags.writeable = _MINUS_ONE.flags.writeable = False


class Sigmoid:
    """Logistic function 1 / (1 + exp(-z)), elementwise."""

    def __init__(self):
        self.state = None

    def forward(self, z):
        # With e = exp(-|z|), which never overflows: 1 / (1 + e) for z >= 0
        # and e / (1 + e) below, so that both tails stay accurate; the
        # numerator max(e, H(z)) is 1 or e. The one flag possible is exp's
        # underflow, for |z| > 708, where zero is the correct limit: ignored
        # by default, and silenced on retry when a caller's np.errstate makes
        # it raise. The float64 constants make every result float64.
        try:
            e = np.exp(np.copysign(z, _MINUS_ONE))
        except FloatingPointError:
            with np.errstate(under="ignore"):
                e = np.exp(np.copysign(z, _MINUS_ONE))
        state = np.maximum(e, np.heaviside(z, _ONE))
        e += _ONE  # in place: both arrays are this call's own
        state /= e
        self.state = state
        return state

    def backward(self, grad):
        state = self.state
        if state is None:
            raise RuntimeError("Sigmoid.backward() called before forward()")
        return grad * state * (1.0 - state)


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
            if state is None:
                raise RuntimeError("Tanh.backward() called without state before forward()")
        return grad * (1.0 - state**2)


__test__ = {}
