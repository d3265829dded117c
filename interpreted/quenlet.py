import numpy as np
from interpreted.activation import *
# Interpreted rendering of velmora.quenlet; every statement sits on the line the
# compiled module reports for it.  Keep the line numbers fixed when editing.
class GRUCell(object):
    """GRU Cell class."""

    def __init__(self, input_size, hidden_size):
        self.d = input_size
        self.h = hidden_size
        h = self.h
        d = self.d
        self.x_t = 0
        # Standard normal, unscaled, in this order, so that a seed fixes every parameter.
        self.Wrx = np.random.randn(h, d)
        self.Wzx = np.random.randn(h, d)
        self.Wnx = np.random.randn(h, d)

        self.Wrh = np.random.randn(h, h)
        self.Wzh = np.random.randn(h, h)
        self.Wnh = np.random.randn(h, h)

        self.brx = np.random.randn(h)
        self.bzx = np.random.randn(h)
        self.bnx = np.random.randn(h)

        self.brh = np.random.randn(h)
        self.bzh = np.random.randn(h)
        self.bnh = np.random.randn(h)
        # Gradient accumulators; backward adds into them in place.
        self.dWrx = np.zeros((h, d))
        self.dWzx = np.zeros((h, d))
        self.dWnx = np.zeros((h, d))

        self.dWrh = np.zeros((h, h))
        self.dWzh = np.zeros((h, h))
        self.dWnh = np.zeros((h, h))

        self.dbrx = np.zeros(h)
        self.dbzx = np.zeros(h)
        self.dbnx = np.zeros(h)

        self.dbrh = np.zeros(h)
        self.dbzh = np.zeros(h)
        self.dbnh = np.zeros(h)
        # Two separate gate objects: each keeps the state of its own last forward.
        self.r_act = Sigmoid()
        self.z_act = Sigmoid()
        self.h_act = Tanh()



    def init_weights(self, Wrx, Wzx, Wnx, Wrh, Wzh, Wnh, brx, bzx, bnx, brh, bzh, bnh):
        self.Wrx = Wrx
        self.Wzx = Wzx
        self.Wnx = Wnx
        self.Wrh = Wrh
        self.Wzh = Wzh
        self.Wnh = Wnh
        self.brx = brx
        self.bzx = bzx
        self.bnx = bnx
        self.brh = brh
        self.bzh = bzh
        self.bnh = bnh

    def __call__(self, x, h_prev_t):
        return self.forward(x, h_prev_t)

    def forward(self, x, h_prev_t):
        """GRU cell forward.

        Input
        -----
        x: (input_dim)
            observation at current time-step.

        h_prev_t: (hidden_dim)
            hidden-state at previous time-step.

        Returns
        -------
        h_t: (hidden_dim)
            hidden state at current time-step.

        """
        self.x = x
        self.hidden = h_prev_t

        # The additions run in exactly this grouping: it fixes the rounding.  The
        # reset gate scales the whole hidden-side term of the candidate, bias
        # included.
        self.r = self.r_act.forward(((np.dot(self.Wrx, self.x) + np.dot(self.Wrh, self.hidden)) + self.brh) + self.brx)
        self.z = self.z_act.forward(((np.dot(self.Wzx, self.x) + np.dot(self.Wzh, self.hidden)) + self.bzh) + self.bzx)
        self.n = self.h_act.forward((np.dot(self.Wnx, self.x) + self.r * (np.dot(self.Wnh, self.hidden) + self.bnh)) + self.bnx)
        h_t = (1 - self.z) * self.n + self.z * self.hidden

        assert self.x.shape == (self.d,)
        assert self.hidden.shape == (self.h,)

        assert self.r.shape == (self.h,)
        assert self.z.shape == (self.h,)
        assert self.n.shape == (self.h,)
        assert h_t.shape == (self.h,)

        return h_t


    def backward(self, delta):
        """GRU cell backward.

        This must calculate the gradients wrt the parameters and return the
        derivative wrt the inputs, xt and ht, to the cell.

        Input
        -----
        delta: (hidden_dim)
                summation of derivative wrt loss from next layer at
                the same time-step and derivative wrt loss from same layer at
                next time-step.

        Returns
        -------
        dx: (1, input_dim)
            derivative of the loss wrt the input x.

        dh_prev_t: (1, hidden_dim)
            derivative of the loss wrt the input hidden h.

        """

        # Reads the step kept by the last forward; the gate objects must still hold
        # that same step.  Gradients are only summed: no averaging or clipping.







        dL_dz = delta * (self.hidden - self.n)
        dz = self.z_act.backward(dL_dz)


        dL_dn = delta * (1 - self.z)
        dn = self.h_act.backward(dL_dn, state=self.n)

        # The hidden-side candidate term, recomputed from the current parameters.
        dL_dr = dn * (np.dot(self.Wnh, self.hidden) + self.bnh)
        dr = self.r_act.backward(dL_dr)

        # The reset gate scales the candidate's hidden-side terms.
        self.dWrx += np.outer(dr, self.x)
        self.dWzx += np.outer(dz, self.x)
        self.dWnx += np.outer(dn, self.x)
        self.dWrh += np.outer(dr, self.hidden)
        self.dWzh += np.outer(dz, self.hidden)
        self.dWnh += np.outer(dn * self.r, self.hidden)

        self.dbrx += dr
        self.dbzx += dz
        self.dbnx += dn
        self.dbrh += dr
        self.dbzh += dz
        self.dbnh += dn * self.r

        # One product per line, so that a failing product reports its own line.

        dx = np.dot(self.Wrx.T, dr) + \
             np.dot(self.Wzx.T, dz) + \
             np.dot(self.Wnx.T, dn)


        dh_prev_t = np.dot(self.Wrh.T, dr) + \
                    np.dot(self.Wzh.T, dz) + \
                    np.dot(self.Wnh.T, dn * self.r) + \
                    delta * self.z


        return dx, dh_prev_t

    # CPython 3.13 strips the common indentation of docstrings when compiling; the
    # compiled modules keep the text as written, so the exact text is set here.
    forward.__doc__ = 'GRU cell forward.\n\n        Input\n        -----\n        x: (input_dim)\n            observation at current time-step.\n\n        h_prev_t: (hidden_dim)\n            hidden-state at previous time-step.\n\n        Returns\n        -------\n        h_t: (hidden_dim)\n            hidden state at current time-step.\n\n        '
    backward.__doc__ = 'GRU cell backward.\n\n        This must calculate the gradients wrt the parameters and return the\n        derivative wrt the inputs, xt and ht, to the cell.\n\n        Input\n        -----\n        delta: (hidden_dim)\n                summation of derivative wrt loss from next layer at\n                the same time-step and derivative wrt loss from same layer at\n                next time-step.\n\n        Returns\n        -------\n        dx: (1, input_dim)\n            derivative of the loss wrt the input x.\n\n        dh_prev_t: (1, hidden_dim)\n            derivative of the loss wrt the input hidden h.\n\n        '


__test__ = {}
