"""Fully connected layer ``y = x @ W.T + b``.

``Linear(in_features, out_features)`` makes exactly one draw from NumPy's
global generator::

    W = np.random.randn(out_features, in_features) / np.sqrt(in_features)

that is, out_features * in_features standard normals, filled row by row and
scaled by 1/sqrt(in_features).  The bias ``b`` starts at zeros and is not
drawn.  Every later draw from the global generator is shifted by this one.

``W`` is laid out (out_features, in_features) and ``b`` is (out_features,).
Inputs are (batch, in_features) or a single (in_features,) vector; the
gradients ``dW`` and ``db`` start at zero and accumulate over ``backward``
calls until the caller replaces them.
"""

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["Linear"]


class Linear:
    def __init__(self, in_features: int, out_features: int) -> None:
        self.in_features = in_features
        self.out_features = out_features
        self.W: NDArray[np.float64] = np.random.randn(out_features, in_features) / np.sqrt(
            in_features
        )
        self.b: NDArray[np.float64] = np.zeros(out_features)
        self.dW: NDArray[np.float64] = np.zeros((out_features, in_features))
        self.db: NDArray[np.float64] = np.zeros(out_features)
        self.x: NDArray[Any] | None = None

    def __call__(self, x: ArrayLike) -> NDArray[np.float64]:
        return self.forward(x)

    def forward(self, x: ArrayLike) -> NDArray[np.float64]:
        self.x = np.asarray(x)
        return self.x @ self.W.T + self.b

    def backward(self, grad: ArrayLike) -> NDArray[np.float64]:
        """Accumulate dW, db for the last forward and return dL/dx."""
        if self.x is None:
            raise RuntimeError("Linear.backward() called before forward()")
        grad = np.asarray(grad)
        # Treat a single vector (or any leading axes) as a batch of rows.
        g = grad.reshape(-1, grad.shape[-1])
        x = self.x.reshape(-1, self.x.shape[-1])
        self.dW += g.T @ x
        self.db += g.sum(axis=0)
        result: NDArray[np.float64] = grad @ self.W
        return result
