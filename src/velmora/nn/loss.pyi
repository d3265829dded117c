from typing import Any

import numpy as np
from numpy.typing import NDArray

class Criterion:
    """Interface for loss functions."""

    logits: Any
    labels: Any
    loss: Any
    def __init__(self) -> None: ...
    def __call__(self, x: NDArray[Any], y: NDArray[Any]) -> NDArray[np.float64]: ...
    def forward(self, x: NDArray[Any], y: NDArray[Any]) -> NDArray[np.float64]: ...
    def derivative(self) -> NDArray[np.float64]: ...

class SoftmaxCrossEntropy(Criterion):
    """Softmax loss"""

    batch_size: int
    softmax: NDArray[np.float64]
    gradient: NDArray[np.float64]
    def __init__(self) -> None: ...
    def forward(self, x: NDArray[Any], y: NDArray[Any]) -> NDArray[np.float64]: ...
    def backward(self) -> NDArray[np.float64]: ...
