"""Train a character-level GRU on real text, keep its best weights and sample from them.

The default text is documentation that every machine with this Python already
has: the docstrings of the running interpreter's standard library, read from
its source files with ``ast`` (nothing is imported), deduplicated, and a fixed
draw of them cached under ``out/``.  ``--corpus FILE`` takes any UTF-8 text
instead; ``demo/corpus.txt``, a few of Aesop's fables, is a quick small one.
About a tenth of the text, in whole documents, is held out: it is never
trained on, and its loss, measured through ``models.lintaro.inference``, shows
what carries over to unseen text.  The weights with the lowest held-out loss
are the ones saved (``np.savez``) and sampled.

The training loop drives ``velmora.quenlet.GRUCell`` step by step with
backpropagation through time, scores the hidden states through a
``velmora.nn.linear.Linear`` projection and ``velmora.nn.loss.SoftmaxCrossEntropy``,
and updates the weights with Adam.  Text is sampled by loading the weights
into a ``models.lintaro.CharacterPredictor`` and stepping its ``forward``;
``--load`` samples from a saved model without training.

One module per concern: ``corpus`` (the text and its split), ``modelfile``
(the saved model and the checkpoint), ``training`` (an update, the held-out
measurement, the run), ``baselines`` (what the model is measured against),
``sampling``, ``report`` (samples, the summary, the plot), ``interrupts``
(Ctrl-C and SIGTERM) and ``cli`` (the command line, run by ``./run demo``,
which is ``python -m demo``).
"""
