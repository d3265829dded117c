"""Sigmoid, Tanh and Linear as a user would write them in plain NumPy.

The benchmark's baseline drives the interpreted renderings with these in
place of velmora.nn.activation and velmora.nn.linear. Constructors take the
same arguments and make the same draws from NumPy's global generator, so a
seed gives both the same parameters.
"""

import numpy as np

__all__ = ["Sigmoid", "Tanh", "Linear"]


class Sigmoid:
    def __init__(self):
        self.state = None

    def forward(self, x):
        self.state = 1 / (1 + np.exp(-x))
        return self.state

    def backward(self, grad):
        s = self.state
        return grad * s * (1 - s)


class Tanh:
    def __init__(self):
        self.state = None

    def forward(self, x):
        self.state = np.tanh(x)
        return self.state

    def backward(self, grad, state=None):
        s = self.state if state is None else state
        return grad * (1 - s**2)


class Linear:
    def __init__(self, in_features, out_features):
        self.in_features = in_features
        self.out_features = out_features
        self.W = np.random.randn(out_features, in_features) / np.sqrt(in_features)
        self.b = np.zeros(out_features)
        self.dW = np.zeros((out_features, in_features))
        self.db = np.zeros(out_features)

    def __call__(self, x):
        return self.forward(x)

    def forward(self, x):
        self.x = x
        return x @ self.W.T + self.b

    def backward(self, grad):
        # Batches of rows, (B, out_features) against the (B, in_features) input.
        self.dW += grad.T @ self.x
        self.db += grad.sum(axis=0)
        return grad @ self.W
