"""Mann-Whitney U (Wilcoxon rank-sum) tests and fold changes over column chunks of an expression matrix.

Every parameter is required and may be passed by position or by keyword.
"""

from typing import Any, Literal, Protocol, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "sort_along_axis_0_inplace_vesk",
    "rank_sum_and_ties_vesk",
    "argsort_vesk",
    "compute_pvalue_vesk",
    "chunk_and_fortranize_vesk",
    "add_at_vec_vesk",
    "dense_fold_change_vesk",
    "fold_change_from_summed_expr_vesk",
    "searchsorted_left_vesk",
    "dense_ovo_over_contiguous_col_chunk_vesk",
    "dense_ovo_kernel_vesk",
    "dense_ovr_over_contiguous_col_chunk_vesk",
    "csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk",
    "csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk",
    "csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk",
    "csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk",
    "erfc_vesk",
]

# A size: a non-negative integer that fits a machine word (Python int or NumPy integer).
_Size: TypeAlias = SupportsIndex
# A float: anything with __float__ or __index__ (not a string).
_Float: TypeAlias = SupportsFloat | SupportsIndex
_Bool: TypeAlias = bool | np.bool_
_Alternative: TypeAlias = Literal["two-sided", "greater", "less"]

_F64: TypeAlias = NDArray[np.float64]
# (p_values, U, z_scores, fold_changes), each of shape (G, W).
_ChunkResult: TypeAlias = tuple[_F64, _F64, _F64, _F64]
# A dense expression matrix, rows = cells, columns = genes.
_Dense: TypeAlias = NDArray[np.float32] | NDArray[np.float64]

class _GroupContainer(Protocol):
    """The partition of the rows into G groups; any object with these attributes will do."""

    @property
    def encoded_groups(self) -> NDArray[np.uintp]: ...
    @property
    def counts(self) -> NDArray[np.uintp]: ...
    @property
    def indices(self) -> NDArray[np.uintp]: ...
    @property
    def indptr(self) -> NDArray[np.uintp]: ...
    @property
    def encoded_ref_group(self) -> int: ...

class _SparseMatrix(Protocol):
    """A CSR or CSC matrix (scipy.sparse, for one): float32/float64 data, int32/int64 indices and indptr."""

    @property
    def data(self) -> NDArray[np.floating[Any]]: ...
    @property
    def indices(self) -> NDArray[np.signedinteger[Any]]: ...
    @property
    def indptr(self) -> NDArray[np.signedinteger[Any]]: ...
    @property
    def shape(self) -> tuple[int, int]: ...

class PanicException(BaseException):
    """An aborted call: a violated bounds check or a refused array access."""

def sort_along_axis_0_inplace_vesk(x: NDArray[np.float32]) -> None: ...
def rank_sum_and_ties_vesk(controls: NDArray[np.float32], target: NDArray[np.float32]) -> tuple[float, float]: ...
def argsort_vesk(x: NDArray[np.float32]) -> NDArray[np.uintp]: ...
def compute_pvalue_vesk(
    n_ref: _Size,
    n_tgt: _Size,
    n: _Size,
    tie_sum: _Float,
    U: _Float,
    mu: _Float,
    contin_corr: _Float,
    alternative: _Alternative,
) -> tuple[float, float]: ...
def chunk_and_fortranize_vesk(
    x: NDArray[np.float32], chunk_lb: _Size, chunk_ub: _Size, indices: NDArray[np.uintp] | None
) -> NDArray[np.float32]: ...
def add_at_vec_vesk(x: NDArray[np.float32], y: NDArray[np.float32], indices: NDArray[np.uintp]) -> None: ...
def dense_fold_change_vesk(
    x: NDArray[np.float64], grpc: _GroupContainer, is_log1p: _Bool, exp_post_agg: _Bool
) -> _F64: ...
def fold_change_from_summed_expr_vesk(
    summed_x: NDArray[np.float64], grpc: _GroupContainer, exp_post_agg: _Bool
) -> _F64: ...
def searchsorted_left_vesk(sorted_array: NDArray[np.int32], value: _Size) -> int: ...
def dense_ovo_over_contiguous_col_chunk_vesk(
    x: _Dense,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _ChunkResult: ...
def dense_ovo_kernel_vesk(
    sorted_controls: NDArray[np.float32],
    sorted_tgt: NDArray[np.float32],
    use_continuity: _Bool,
    tie_correct: _Bool,
    alternative: _Alternative,
) -> tuple[_F64, _F64]: ...
def dense_ovr_over_contiguous_col_chunk_vesk(
    x: _Dense,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _ChunkResult: ...
def csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk(
    x: _SparseMatrix,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _ChunkResult: ...
def csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk(
    x: _SparseMatrix,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _ChunkResult: ...
def csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk(
    x: _SparseMatrix,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _ChunkResult: ...
def csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk(
    x: _SparseMatrix,
    chunk_lb: _Size,
    chunk_ub: _Size,
    grpc: _GroupContainer,
    is_log1p: _Bool,
    use_continuity: _Bool,
    tie_correct: _Bool,
    exp_post_agg: _Bool,
    alternative: _Alternative,
) -> _ChunkResult: ...
def erfc_vesk(x: _Float) -> float: ...
