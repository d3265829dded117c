from typing import Any, Protocol

import numpy as np
from numpy.typing import NDArray

from velmora.nn.linear import Linear
from velmora.quenlet import GRUCell

class CharacterPredictor:
    """A GRU cell followed by a linear projection onto class scores, one step at a time."""

    gru: GRUCell
    projection: Linear
    num_classes: int
    hidden_dim: int
    def __init__(self, input_dim: int, hidden_dim: int, num_classes: int) -> None: ...
    def init_rnn_weights(
        self,
        Wrx: NDArray[Any],
        Wzx: NDArray[Any],
        Wnx: NDArray[Any],
        Wrh: NDArray[Any],
        Wzh: NDArray[Any],
        Wnh: NDArray[Any],
        brx: NDArray[Any],
        bzx: NDArray[Any],
        bnx: NDArray[Any],
        brh: NDArray[Any],
        bzh: NDArray[Any],
        bnh: NDArray[Any],
    ) -> None: ...
    def __call__(
        self, x: NDArray[Any], h: NDArray[Any]
    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
    def forward(
        self, x: NDArray[Any], h: NDArray[Any]
    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...

class _Stepper(Protocol):
    hidden_dim: int
    def forward(self, x: Any, h: Any, /) -> tuple[Any, Any]: ...

def inference(net: _Stepper, inputs: NDArray[Any]) -> NDArray[np.float64]: ...
