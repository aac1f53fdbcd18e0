"""The package's own kernels: vesk_backend's chunk tests together with the group statistics of their
chunk, from the same call.

Each function takes the nine parameters of the chunk test of the same kind (vesk_backend's
``dense_ovr_over_contiguous_col_chunk_vesk`` and so on) and returns its four (G, W) results followed
by two more: each group's sum of the values, widened to float64 and added in the order the column
stores its rows, and each group's count of nonzero values (NaN counts), as float64.

``dense_group_stats(x, chunk_lb, chunk_ub, grpc)``, and ``csc_group_stats`` and ``csr_group_stats`` of
the same parameters, give those statistics alone, for columns ``[chunk_lb, chunk_ub)``: each group's
sum of the values, sum of their squares (each square rounded to float64, added in the same order) and
nonzero count, each (G, W) float64.

``value_summary(x)`` gives the minimum, the maximum and the number of nonzero values (NaN counts) of a
float32 or float64 array of one or two dimensions in one pass; the extremes are NaN when a value is
NaN, and +inf and -inf when there are no values.

``csr_to_csc(x, n_threads, out)`` gives the (data, indices, indptr) of the CSR matrix ``x`` in CSC form,
of its value and index types, made by up to ``n_threads`` threads: each column's rows ascending,
duplicate entries kept in their order (as SciPy's ``tocsc()``). With ``out=None`` they are new arrays;
``out`` may instead be three contiguous arrays of those types with room for them, which are written
from their start and returned whole (the caller keeps reusing them).

``place_runs(rows_out, values_out, rows_in, values_in, pointers, places)`` copies, for every column c,
the run ``[pointers[c], pointers[c + 1])`` of ``rows_in`` and ``values_in`` to ``rows_out`` and
``values_out`` from ``places[c]`` on (a block's piece of a panel of columns into the panel's arrays), and
says whether every run's rows are strictly ascending and whether a copied value is zero. Rows are int32
or int64 and values float32 or float64, the same types in and out; pointers and places are int64. A
run outside its arrays aborts.
"""

from typing import Any, TypeAlias

import numpy as np
from numpy.typing import NDArray

from vesk_backend import PanicException as PanicException
from vesk_backend import (
    _Alternative,
    _Bool,
    _Dense,
    _GroupContainer,
    _Size,
    _SparseMatrix,
)

__all__ = [
    "dense_ovr_with_stats",
    "dense_ovo_with_stats",
    "csc_ovr_with_stats",
    "csr_ovr_with_stats",
    "csc_ovo_with_stats",
    "csr_ovo_with_stats",
    "value_summary",
    "csr_to_csc",
    "place_runs",
    "dense_group_stats",
    "csc_group_stats",
    "csr_group_stats",
]

_F64: TypeAlias = NDArray[np.float64]
# (p_values, U, z_scores, fold_changes, sums, nonzero), each of shape (G, W).
_WithStats: TypeAlias = tuple[_F64, _F64, _F64, _F64, _F64, _F64]

def dense_ovr_with_stats(
    x: _Dense,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _WithStats: ...
def dense_ovo_with_stats(
    x: _Dense,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _WithStats: ...
def csc_ovr_with_stats(
    x: _SparseMatrix,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _WithStats: ...
def csr_ovr_with_stats(
    x: _SparseMatrix,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _WithStats: ...
def csc_ovo_with_stats(
    x: _SparseMatrix,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _WithStats: ...
def csr_ovo_with_stats(
    x: _SparseMatrix,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _WithStats: ...
def value_summary(x: NDArray[np.float32] | NDArray[np.float64]) -> tuple[float, float, int]: ...
def csr_to_csc(
    x: _SparseMatrix, n_threads: _Size, out: tuple[NDArray[Any], NDArray[Any], NDArray[Any]] | None
) -> tuple[NDArray[np.floating[Any]], NDArray[np.signedinteger[Any]], NDArray[np.signedinteger[Any]]]: ...
def place_runs(
    rows_out: NDArray[np.int32] | NDArray[np.int64],
    values_out: NDArray[np.float32] | NDArray[np.float64],
    rows_in: NDArray[np.int32] | NDArray[np.int64],
    values_in: NDArray[np.float32] | NDArray[np.float64],
    pointers: NDArray[np.int64],
    places: NDArray[np.int64],
) -> tuple[bool, bool]: ...
def dense_group_stats(
    x: _Dense, chunk_lb: _Size, chunk_ub: _Size, grpc: _GroupContainer
) -> tuple[_F64, _F64, _F64]: ...
def csc_group_stats(
    x: _SparseMatrix, chunk_lb: _Size, chunk_ub: _Size, grpc: _GroupContainer
) -> tuple[_F64, _F64, _F64]: ...
def csr_group_stats(
    x: _SparseMatrix, chunk_lb: _Size, chunk_ub: _Size, grpc: _GroupContainer
) -> tuple[_F64, _F64, _F64]: ...
