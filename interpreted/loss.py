# Interpreted rendering of velmora.nn.loss.  Every statement sits on the line
# that the compiled module reports for it, so that tracebacks of the two agree:
# keep the line numbers fixed when editing.
import numpy as np
import os

# Class docstrings are assigned rather than written as docstrings, and method
# docstrings are set again at the end of each class: CPython 3.13 strips their
# indentation when compiling, while the compiled module keeps the text as written.

class Criterion(object):
    __doc__ = """
    Interface for loss functions.
    """



    def __init__(self):
        self.logits = None
        self.labels = None
        self.loss = None

    def __call__(self, x, y):
        return self.forward(x, y)

    def forward(self, x, y):
        raise NotImplementedError

    def derivative(self):
        raise NotImplementedError

class SoftmaxCrossEntropy(Criterion):
    __doc__ = """
    Softmax loss
    """

    def __init__(self):
        super(SoftmaxCrossEntropy, self).__init__()

    def forward(self, x, y):
        """
        Argument:
            x (np.array): (batch size, 10)
            y (np.array): (batch size, 10)
        Return:
            out (np.array): (batch size, )
        """
        # Shifted by the row maximum: exp stays finite. `shift`, `sums`: locals here only.
        self.logits = x
        self.labels = y
        self.batch_size = self.labels.shape[0]
        exps = np.exp(shift := self.logits - np.max(self.logits, axis=-1, keepdims=True))
        self.softmax = exps / (sums := exps.sum(axis=1, keepdims=True))
        self.loss = np.sum(np.multiply(self.labels, -(shift - np.log(sums))), axis=1)

        return self.loss

    def backward(self):
        """
        Return:
            out (np.array): (batch size, 10)
        """

        self.gradient = self.softmax - self.labels

        return self.gradient

    forward.__doc__ = '\n        Argument:\n            x (np.array): (batch size, 10)\n            y (np.array): (batch size, 10)\n        Return:\n            out (np.array): (batch size, )\n        '
    backward.__doc__ = '\n        Return:\n            out (np.array): (batch size, 10)\n        '


__test__ = {}
