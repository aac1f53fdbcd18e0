"""Calls every function of vesk_backend with correctly typed arguments.

mypy checks this file against the installed stubs (tests/test_stubs.py); the `assert_type` calls pin
the declared result types, and running the file checks that the calls also work at run time.
"""

from typing import NamedTuple, assert_type

import numpy as np
from numpy.typing import NDArray

import vesk_backend as vb

F64 = NDArray[np.float64]


class Groups(NamedTuple):
    encoded_groups: NDArray[np.uintp]
    counts: NDArray[np.uintp]
    indices: NDArray[np.uintp]
    indptr: NDArray[np.uintp]
    encoded_ref_group: int


class Csr(NamedTuple):
    data: NDArray[np.float32]
    indices: NDArray[np.int32]
    indptr: NDArray[np.int32]
    shape: tuple[int, int]


def uintp(values: list[int]) -> NDArray[np.uintp]:
    return np.array(values, dtype=np.uintp)


# Four cells in two groups, three genes; group 0 is the reference for the one-vs-reference tests.
dense: NDArray[np.float32] = np.array([[0, 1, 2], [0, 3, 0], [1, 0, 4], [2, 0, 5]], dtype=np.float32)
groups = Groups(uintp([0, 0, 1, 1]), uintp([2, 2]), uintp([0, 1, 2, 3]), uintp([0, 2, 4]), 0)
csr = Csr(
    data=np.array([1, 2, 3, 1, 4, 2, 5], dtype=np.float32),
    indices=np.array([1, 2, 1, 0, 2, 0, 2], dtype=np.int32),
    indptr=np.array([0, 2, 3, 5, 7], dtype=np.int32),
    shape=(4, 3),
)

column = np.array([3.0, 1.0, 2.0], dtype=np.float32)
sorted_columns = np.asfortranarray(np.sort(dense, axis=0))
assert_type(vb.sort_along_axis_0_inplace_vesk(x=sorted_columns), None)
assert_type(vb.rank_sum_and_ties_vesk(np.sort(column), column[:1]), tuple[float, float])
assert_type(vb.argsort_vesk(column), NDArray[np.uintp])
assert_type(vb.compute_pvalue_vesk(3, 4, 7, 0.0, 9.5, 6.0, 0.5, "two-sided"), tuple[float, float])
assert_type(vb.compute_pvalue_vesk(np.uint64(3), 4, 7, np.float32(0.0), 9, 6.0, 0, "less"), tuple[float, float])
assert_type(vb.chunk_and_fortranize_vesk(dense, 0, 2, None), NDArray[np.float32])
assert_type(vb.chunk_and_fortranize_vesk(dense, 1, 3, groups.indices[2:]), NDArray[np.float32])
assert_type(vb.add_at_vec_vesk(column.copy(), column, uintp([0, 0, 2])), None)
assert_type(vb.dense_fold_change_vesk(dense.astype(np.float64), groups, True, False), F64)
assert_type(vb.fold_change_from_summed_expr_vesk(np.ones((2, 3)), groups, exp_post_agg=np.bool_(True)), F64)
assert_type(vb.searchsorted_left_vesk(np.array([1, 3, 5], dtype=np.int32), 3), int)
assert_type(vb.dense_ovo_kernel_vesk(sorted_columns, sorted_columns, True, True, "greater"), tuple[F64, F64])
assert_type(vb.erfc_vesk(1.96), float)

for dense_test in (vb.dense_ovo_over_contiguous_col_chunk_vesk, vb.dense_ovr_over_contiguous_col_chunk_vesk):
    p, U, z, fc = dense_test(dense, 0, 3, groups, True, True, True, False, "two-sided")
    assert_type(p, F64)
    dense_test(
        x=dense.astype(np.float64),
        chunk_lb=1,
        chunk_ub=3,
        grpc=groups,
        is_log1p=False,
        use_continuity=False,
        tie_correct=True,
        exp_post_agg=False,
        alternative="less",
    )

for sparse_test in (
    vb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
    vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
):
    result = sparse_test(csr, 0, 3, groups, True, True, True, False, "greater")
    assert_type(result, tuple[F64, F64, F64, F64])

# The same matrix in CSC form: the stored entries of each column.
csc = Csr(
    data=np.array([1, 2, 1, 3, 2, 4, 5], dtype=np.float32),
    indices=np.array([2, 3, 0, 1, 0, 2, 3], dtype=np.int32),
    indptr=np.array([0, 2, 4, 7], dtype=np.int32),
    shape=(4, 3),
)
for sparse_test in (
    vb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
    vb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
):
    p, U, z, fc = sparse_test(csc, 0, 3, groups, False, False, False, True, "two-sided")
    assert_type(fc, F64)


def panics_are_not_exceptions() -> None:
    try:
        vb.add_at_vec_vesk(column, column, uintp([0, 1, 2]))
    except vb.PanicException as exc:
        assert_type(exc, vb.PanicException)
        assert not isinstance(exc, Exception)
    else:
        raise AssertionError("writing an array that the same call reads must abort")


def rejected() -> None:
    """Calls the stubs must refuse (never run): each ignore is reported as unused if the call passes."""
    vb.erfc_vesk("1.0")  # type: ignore[arg-type]
    vb.argsort_vesk(np.zeros(3))  # type: ignore[arg-type]
    vb.compute_pvalue_vesk(3, 4, 7, 0.0, 9.5, 6.0, 0.5, "two_sided")  # type: ignore[arg-type]
    dense_ovr = vb.dense_ovr_over_contiguous_col_chunk_vesk
    csr_ovr = vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk
    dense_ovr(dense, 0, 3, groups, 1, True, True, False, "less")  # type: ignore[arg-type]
    vb.searchsorted_left_vesk(np.array([1], dtype=np.int32), 1.0)  # type: ignore[arg-type]
    csr_ovr(dense, 0, 3, groups, True, True, True, False, "less")  # type: ignore[arg-type]


panics_are_not_exceptions()
