from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmora.nn.activation import Sigmoid, Tanh

class GRUCell:
    """GRU Cell class."""

    d: int
    h: int
    x_t: int
    Wrx: NDArray[np.float64]
    Wzx: NDArray[np.float64]
    Wnx: NDArray[np.float64]
    Wrh: NDArray[np.float64]
    Wzh: NDArray[np.float64]
    Wnh: NDArray[np.float64]
    brx: NDArray[np.float64]
    bzx: NDArray[np.float64]
    bnx: NDArray[np.float64]
    brh: NDArray[np.float64]
    bzh: NDArray[np.float64]
    bnh: NDArray[np.float64]
    dWrx: NDArray[np.float64]
    dWzx: NDArray[np.float64]
    dWnx: NDArray[np.float64]
    dWrh: NDArray[np.float64]
    dWzh: NDArray[np.float64]
    dWnh: NDArray[np.float64]
    dbrx: NDArray[np.float64]
    dbzx: NDArray[np.float64]
    dbnx: NDArray[np.float64]
    dbrh: NDArray[np.float64]
    dbzh: NDArray[np.float64]
    dbnh: NDArray[np.float64]
    r_act: Sigmoid
    z_act: Sigmoid
    h_act: Tanh
    x: NDArray[Any]
    hidden: NDArray[Any]
    r: NDArray[np.float64]
    z: NDArray[np.float64]
    n: NDArray[np.float64]
    def __init__(self, input_size: int, hidden_size: int) -> None: ...
    def init_weights(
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
    def __call__(self, x: NDArray[Any], h_prev_t: NDArray[Any]) -> NDArray[np.float64]: ...
    def forward(self, x: NDArray[Any], h_prev_t: NDArray[Any]) -> NDArray[np.float64]: ...
    def backward(self, delta: NDArray[Any]) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
