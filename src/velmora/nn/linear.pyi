from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["Linear"]

class Linear:
    in_features: int
    out_features: int
    W: NDArray[np.float64]
    b: NDArray[np.float64]
    dW: NDArray[np.float64]
    db: NDArray[np.float64]
    x: NDArray[Any] | None
    def __init__(self, in_features: int, out_features: int) -> None: ...
    def __call__(self, x: ArrayLike) -> NDArray[np.float64]: ...
    def forward(self, x: ArrayLike) -> NDArray[np.float64]: ...
    def backward(self, grad: ArrayLike) -> NDArray[np.float64]:
        """Accumulate dW, db for the last forward and return dL/dx."""
