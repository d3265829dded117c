# Interpreted rendering of velmora.nn.linear; every statement sits on the line
# the compiled module reports for it.  Keep the line numbers fixed when editing.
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

import numpy as np

__all__ = ["Linear"]


class Linear:
    def __init__(self, in_features, out_features):
        self.in_features = in_features
        self.out_features = out_features
        self.W = np.random.randn(out_features, in_features) / np.sqrt(in_features)
        self.b = np.zeros(out_features)
        self.dW = np.zeros((out_features, in_features))
        self.db = np.zeros(out_features)
        self.x = None

    def __call__(self, x):
        return self.forward(x)

    def forward(self, x):
        self.x = np.asarray(x)
        return self.x @ self.W.T + self.b

    def backward(self, grad):
        """Accumulate dW, db for the last forward and return dL/dx."""
        if self.x is None:
            raise RuntimeError("Linear.backward() called before forward()")
        grad = np.asarray(grad)
        # Treat a single vector (or any leading axes) as a batch of rows.
        g = grad.reshape(-1, grad.shape[-1])
        x = self.x.reshape(-1, self.x.shape[-1])
        self.dW += g.T @ x
        self.db += g.sum(axis=0)
        return grad @ self.W


__test__ = {}
