"""Elementwise activations that remember their last output for the backward step."""

from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["Sigmoid", "Tanh"]

# Operands as read-only float64 arrays rather than Python floats, which NumPy
# would convert at every call.
_ONE = np.array(1.0)
_MINUS_ONE = np.array(-1.0)
_ONE.flags.writeable = _MINUS_ONE.flags.writeable = False


class Sigmoid:
    """Logistic function 1 / (1 + exp(-z)), elementwise."""

    def __init__(self) -> None:
        self.state: NDArray[np.float64] | None = None

    def forward(self, z: NDArray[Any]) -> NDArray[np.float64]:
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
        state: NDArray[np.float64] = np.maximum(e, np.heaviside(z, _ONE))
        e += _ONE  # in place: both arrays are this call's own
        state /= e
        self.state = state
        return state

    def backward(self, grad: NDArray[Any]) -> NDArray[np.float64]:
        state = self.state
        if state is None:
            raise RuntimeError("Sigmoid.backward() called before forward()")
        result: NDArray[np.float64] = grad * state * (1.0 - state)
        return result


class Tanh:
    """Hyperbolic tangent, elementwise."""

    def __init__(self) -> None:
        self.state: NDArray[np.float64] | None = None

    def forward(self, z: NDArray[Any]) -> NDArray[np.float64]:
        self.state = np.tanh(z)
        return self.state

    def backward(
        self, grad: NDArray[Any], state: NDArray[Any] | None = None
    ) -> NDArray[np.float64]:
        # Callers that keep the activation output themselves (possibly in a
        # different layout from the last forward) pass it as ``state``.
        if state is None:
            state = self.state
            if state is None:
                raise RuntimeError("Tanh.backward() called without state before forward()")
        result: NDArray[np.float64] = grad * (1.0 - state**2)
        return result
