"""Rows of 2-d arrays in orders of their own (each row of `order` a choice of that row's columns),
gathered and scattered through flat indices: `np.take_along_axis` and `np.put_along_axis` build an index
of both axes, several times slower on the layout's arrays (groups x genes)."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray


def flat_index(order: NDArray[np.intp], n_columns: int) -> NDArray[np.intp]:
    """Flat indices of column order[g, j] of row g in a C-ordered array of `n_columns` columns."""
    return order + (np.arange(order.shape[0], dtype=np.intp) * n_columns)[:, None]


def take_rows(values: NDArray[Any], order: NDArray[np.intp]) -> NDArray[Any]:
    """values[g, order[g, j]] at [g, j]: `np.take_along_axis(values, order, axis=1)`."""
    values = np.ascontiguousarray(values)
    return values.reshape(-1).take(flat_index(order, values.shape[1]))


def put_rows(order: NDArray[np.intp], values: NDArray[Any]) -> NDArray[Any]:
    """The array holding values[g, j] at [g, order[g, j]], each row of `order` a permutation of the
    columns: `np.put_along_axis` into a new array."""
    out = np.empty(values.shape, dtype=values.dtype)
    out.reshape(-1)[flat_index(order, values.shape[1])] = values
    return out
