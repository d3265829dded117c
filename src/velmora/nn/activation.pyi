from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["Sigmoid", "Tanh"]

class Sigmoid:
    """Logistic function 1 / (1 + exp(-z)), elementwise."""

    state: NDArray[np.float64] | None
    def __init__(self) -> None: ...
    def forward(self, z: NDArray[Any]) -> NDArray[np.float64]: ...
    def backward(self, grad: NDArray[Any]) -> NDArray[np.float64]: ...

class Tanh:
    """Hyperbolic tangent, elementwise."""

    state: NDArray[np.float64] | None
    def __init__(self) -> None: ...
    def forward(self, z: NDArray[Any]) -> NDArray[np.float64]: ...
    def backward(
        self, grad: NDArray[Any], state: NDArray[Any] | None = None
    ) -> NDArray[np.float64]: ...
