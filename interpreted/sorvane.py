import numpy as np
from interpreted.activation import *
# Interpreted rendering of velmora.sorvane; every statement sits on the line the
# compiled module reports for it.  Keep the line numbers fixed when editing.
class RNNCell(object):
    """RNN Cell class."""

    def __init__(self, input_size, hidden_size):
        # Sizes are kept as given; the arrays below take their shapes from them.
        self.input_size = input_size
        self.hidden_size = hidden_size

        # Made before the draws, so whatever its constructor draws comes first.
        self.activation = Tanh()

        # Sizes are read back from the object.
        h = self.hidden_size
        d = self.input_size

        # Standard normal, unscaled, in this order, so that a seed fixes every parameter.
        self.W_ih = np.random.randn(h, d)
        self.W_hh = np.random.randn(h, h)
        self.b_ih = np.random.randn(h)
        self.b_hh = np.random.randn(h)

        # Gradient accumulators, grown by backward until zero_grad.
        self.dW_ih = np.zeros((h, d))
        self.dW_hh = np.zeros((h, h))

        self.db_ih = np.zeros(h)
        self.db_hh = np.zeros(h)

    def init_weights(self, W_ih, W_hh, b_ih, b_hh):
        self.W_ih = W_ih
        self.W_hh = W_hh
        self.b_ih = b_ih
        self.b_hh = b_hh

    def zero_grad(self):
        d = self.input_size
        h = self.hidden_size
        self.dW_ih = np.zeros((h, d))
        self.dW_hh = np.zeros((h, h))
        self.db_ih = np.zeros(h)
        self.db_hh = np.zeros(h)

    def __call__(self, x, h_prev_t):
        return self.forward(x, h_prev_t)

    def forward(self, x, h_prev_t):
        """
        RNN Cell forward (single time step).
        -----
        Input (see writeup for explanation)
        x: (batch_size, input_size)
            input at the current time step

        h_prev_t: (batch_size, hidden_size)
            hidden state at the previous time step and current layer
        -----
        Returns
        h_t: (batch_size, hidden_size)
            hidden state at the current time step and current layer
        """

        # The sum is formed hidden-major, (H, B), and transposed back to (B, H).

        self.x = x
        h_t = self.activation.forward(self.W_ih @ x.T + self.b_ih[:, None] + self.W_hh @ h_prev_t.T + self.b_hh[:, None]).T
        return h_t




    def backward(self, delta, h_t, h_prev_l, h_prev_t):
        """
        RNN Cell backward (single time step).

        -----
        Input (see writeup for explanation)
        
        delta: (batch_size, hidden_size)
                Gradient w.r.t the current hidden layer

        h_t: (batch_size, hidden_size)
            Hidden state of the current time step and the current layer

        h_prev_l: (batch_size, input_size)
                    Hidden state at the current time step and previous layer

        h_prev_t: (batch_size, hidden_size)
                    Hidden state at previous time step and current layer

        ------
        Returns

        dx: (batch_size, input_size)
            Derivative w.r.t.  the current time step and previous layer

        dh_prev_t: (batch_size, hidden_size)
            Derivative w.r.t.  the previous time step and current layer

        """
        batch_size = delta.shape[0]

        # Gradient with respect to the pre-activation, batch-major (B, H); the
        # activation is handed the output in that layout as its state.
        dz = self.activation.backward(delta, h_t)

        # Only the parameter gradients are averaged over the batch.
        self.dW_ih += dz.T @ h_prev_l / batch_size
        self.dW_hh += dz.T @ h_prev_t / batch_size
        self.db_ih += np.sum(dz, axis=0) / batch_size
        self.db_hh += np.sum(dz, axis=0) / batch_size

        # Gradients with respect to the layer input and the previous hidden state.
        dx = dz @ self.W_ih
        dh_prev_t = dz @ self.W_hh


        return dx, dh_prev_t

    # CPython 3.13 strips the common indentation of docstrings when compiling; the
    # compiled modules keep the text as written, so the exact text is set here.
    forward.__doc__ = '\n        RNN Cell forward (single time step).\n        -----\n        Input (see writeup for explanation)\n        x: (batch_size, input_size)\n            input at the current time step\n\n        h_prev_t: (batch_size, hidden_size)\n            hidden state at the previous time step and current layer\n        -----\n        Returns\n        h_t: (batch_size, hidden_size)\n            hidden state at the current time step and current layer\n        '
    backward.__doc__ = '\n        RNN Cell backward (single time step).\n\n        -----\n        Input (see writeup for explanation)\n        \n        delta: (batch_size, hidden_size)\n                Gradient w.r.t the current hidden layer\n\n        h_t: (batch_size, hidden_size)\n            Hidden state of the current time step and the current layer\n\n        h_prev_l: (batch_size, input_size)\n                    Hidden state at the current time step and previous layer\n\n        h_prev_t: (batch_size, hidden_size)\n                    Hidden state at previous time step and current layer\n\n        ------\n        Returns\n\n        dx: (batch_size, input_size)\n            Derivative w.r.t.  the current time step and previous layer\n\n        dh_prev_t: (batch_size, hidden_size)\n            Derivative w.r.t.  the previous time step and current layer\n\n        '


__test__ = {}
