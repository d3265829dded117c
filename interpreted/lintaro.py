import numpy as np
# interpreted/ imports the interpreted GRU cell; the installed copy, the compiled one.
from interpreted.quenlet import *
from interpreted.linear import *
# Interpreted rendering of models.lintaro; every statement sits on the line the
# compiled module reports for it.  Keep the line numbers fixed when editing.
class CharacterPredictor(object):
    __doc__ = """CharacterPredictor class.

    This is the neural net that will run one timestep of the input
    You only need to implement the forward method of this class.
    This is to test that your GRU Cell implementation is correct when used as a GRU.

    """

    def __init__(self, input_dim, hidden_dim, num_classes):
        super(CharacterPredictor, self).__init__()

        self.gru = GRUCell(input_dim, hidden_dim)
        self.projection = Linear(hidden_dim, num_classes)
        self.num_classes = num_classes
        self.hidden_dim = hidden_dim
        self.projection.W = np.random.rand(num_classes, hidden_dim)

    def init_rnn_weights(self, Wrx, Wzx, Wnx, Wrh, Wzh, Wnh, brx, bzx, bnx, brh, bzh, bnh):
        # The GRU parameters, in the order GRUCell.init_weights takes them; the
        # projection keeps its own weights.

        self.gru.init_weights(Wrx, Wzx, Wnx, Wrh, Wzh, Wnh, brx, bzx, bnx, brh, bzh, bnh)



    def __call__(self, x, h):
        return self.forward(x, h)

    def forward(self, x, h):
        """CharacterPredictor forward.
        A pass through one time step of the input.
        -----
        Input
        x: (feature_dim)
            observation at current time-step.

        h: (hidden_dim)
            hidden-state at previous time-step.
        -------
        Returns
        logits: (num_classes)
            hidden state at current time-step.

        hnext: (hidden_dim)
            hidden state at current time-step.
        """
        hnext = self.gru(x, h)

        # The projection takes a row; hnext itself is returned as the cell gave it.
        logits = self.projection(hnext.reshape(1, -1))
        logits = logits.reshape(-1)
        return logits, hnext

    # CPython 3.13 strips docstring indentation when compiling; restore the text.
    forward.__doc__ = 'CharacterPredictor forward.\n        A pass through one time step of the input.\n        -----\n        Input\n        x: (feature_dim)\n            observation at current time-step.\n\n        h: (hidden_dim)\n            hidden-state at previous time-step.\n        -------\n        Returns\n        logits: (num_classes)\n            hidden state at current time-step.\n\n        hnext: (hidden_dim)\n            hidden state at current time-step.\n        '
def inference(net, inputs):
    """CharacterPredictor inference.

    An instance of the class defined above runs through a sequence of inputs to
    generate the logits for all the timesteps.

    -----
    Input
    net:
        An instance of CharacterPredictor.

    inputs: (seq_len, feature_dim)
            a sequence of inputs of dimensions.
    -------
    Returns
    logits: (seq_len, num_classes)
            one per time step of input..
    """

    logits = []
    h = np.zeros(net.hidden_dim)
    for i in range(inputs.shape[0]):
        logit, h = net.forward(inputs[i], h)
        logits.append(logit)
    logits = np.array(logits)
    return logits


inference.__doc__ = 'CharacterPredictor inference.\n\n    An instance of the class defined above runs through a sequence of inputs to\n    generate the logits for all the timesteps.\n\n    -----\n    Input\n    net:\n        An instance of CharacterPredictor.\n\n    inputs: (seq_len, feature_dim)\n            a sequence of inputs of dimensions.\n    -------\n    Returns\n    logits: (seq_len, num_classes)\n            one per time step of input..\n    '


__test__ = {}
