from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmora.nn.activation import Tanh

class RNNCell:
    """RNN Cell class."""

    input_size: int
    hidden_size: int
    activation: Tanh
    W_ih: NDArray[np.float64]
    W_hh: NDArray[np.float64]
    b_ih: NDArray[np.float64]
    b_hh: NDArray[np.float64]
    dW_ih: NDArray[np.float64]
    dW_hh: NDArray[np.float64]
    db_ih: NDArray[np.float64]
    db_hh: NDArray[np.float64]
    x: NDArray[Any]
    def __init__(self, input_size: int, hidden_size: int) -> None: ...
    def init_weights(
        self, W_ih: NDArray[Any], W_hh: NDArray[Any], b_ih: NDArray[Any], b_hh: NDArray[Any]
    ) -> None: ...
    def zero_grad(self) -> None: ...
    def __call__(self, x: NDArray[Any], h_prev_t: NDArray[Any]) -> NDArray[np.float64]: ...
    def forward(self, x: NDArray[Any], h_prev_t: NDArray[Any]) -> NDArray[np.float64]: ...
    def backward(
        self, delta: NDArray[Any], h_t: NDArray[Any], h_prev_l: NDArray[Any], h_prev_t: NDArray[Any]
    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
