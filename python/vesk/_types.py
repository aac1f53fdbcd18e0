"""Type names the package's modules share."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

F64 = NDArray[np.float64]  # float64 arrays: results, group statistics, p-values
