"""Per-group sums and nonzero counts of every gene: the means and expressing fractions reported
beside the tests, and the fold changes the chunk tests cannot give exactly enough."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from ._types import F64

ENTRIES = 1 << 22  # stored values per block of a CSR pass: bounds the temporary arrays


@dataclass
class GroupStats:
    """Each (codes x genes), summed in float64."""

    sums: F64
    nonzero: F64  # cells with a nonzero value
    expm1_sums: F64 | None  # sums of expm1(scale * value), when asked for
    squares: F64 | None = None  # sums of the squared values, when asked for (the t-tests)

    @classmethod
    def empty(cls, n_codes: int, n_genes: int, expm1: bool, squares: bool = False) -> GroupStats:
        shape = (n_codes, n_genes)
        return cls(
            np.zeros(shape),
            np.zeros(shape),
            np.zeros(shape) if expm1 else None,
            np.zeros(shape) if squares else None,
        )

    def put(self, lb: int, ub: int, part: GroupStats) -> None:
        self.sums[:, lb:ub], self.nonzero[:, lb:ub] = part.sums, part.nonzero
        if self.expm1_sums is not None and part.expm1_sums is not None:
            self.expm1_sums[:, lb:ub] = part.expm1_sums
        if self.squares is not None and part.squares is not None:
            self.squares[:, lb:ub] = part.squares


def indicator(codes: NDArray[Any], n_codes: int) -> sp.csr_matrix:
    """The (codes x cells) 0/1 matrix of group membership."""
    n = codes.size
    return sp.csr_matrix((np.ones(n), (codes.astype(np.intp), np.arange(n))), shape=(n_codes, n))


def _binned(
    keys: NDArray[np.intp], values: NDArray[Any], shape: tuple[int, int], expm1_scale: float | None
) -> GroupStats:
    """The statistics of `values` by bin, each bin a key of the C-ordered `shape`."""
    size = shape[0] * shape[1]
    # Weighted counts are float64 already: asarray makes no copy, and tells NumPy 1.x's type stubs so.
    sums = np.asarray(np.bincount(keys, weights=values, minlength=size), dtype=np.float64).reshape(shape)
    # Prepared matrices store no zeros, so the count rarely needs the nonzero values picked out.
    counted = keys if np.count_nonzero(values) == values.size else keys[values != 0]
    nonzero = np.bincount(counted, minlength=size).astype(np.float64).reshape(shape)
    expm1_sums = None
    if expm1_scale is not None:
        expm1_values = np.expm1(values.astype(np.float64) * expm1_scale)
        weighted = np.bincount(keys, weights=expm1_values, minlength=size)
        expm1_sums = np.asarray(weighted, dtype=np.float64).reshape(shape)
    return GroupStats(sums, nonzero, expm1_sums)


def column_stats(
    x: Any,
    kind: str,
    lb: int,
    ub: int,
    codes: NDArray[Any],
    n_codes: int,
    members: sp.csr_matrix | None,
    expm1_scale: float | None,
) -> GroupStats:
    """The statistics of columns [lb, ub) of a CSC or dense matrix; `members` is the indicator of
    `codes`, needed for dense input."""
    width = ub - lb
    if kind == "csc":
        start, stop = int(x.indptr[lb]), int(x.indptr[ub])
        # Bins by column, then code: each value's column offset is repeated, its code added.
        keys = np.repeat(np.arange(0, width * n_codes, n_codes), np.diff(x.indptr[lb : ub + 1]))
        keys += codes.astype(np.intp, copy=False)[x.indices[start:stop]]
        part = _binned(keys, x.data[start:stop], (width, n_codes), expm1_scale)
        return GroupStats(part.sums.T, part.nonzero.T, None if part.expm1_sums is None else part.expm1_sums.T)
    assert members is not None
    block = np.asarray(x[:, lb:ub], dtype=np.float64)
    expm1_sums = None
    if expm1_scale is not None:
        expm1_sums = np.asarray(members @ np.expm1(block * expm1_scale), dtype=np.float64)
    return GroupStats(
        np.asarray(members @ block, dtype=np.float64), np.asarray(members @ (block != 0), dtype=np.float64), expm1_sums
    )


def row_blocks(indptr: NDArray[Any], entries: int = 0) -> list[tuple[int, int]]:
    """Rows [first, last) of a CSR matrix in blocks of about `entries` (default ENTRIES) stored values;
    a longer row alone."""
    n_rows, nnz = len(indptr) - 1, int(indptr[-1])
    first_rows = np.searchsorted(indptr, np.arange(0, nnz, entries or ENTRIES), side="right") - 1
    bounds = np.unique(np.concatenate([first_rows, [n_rows]])).tolist()
    if bounds[0] != 0:
        bounds.insert(0, 0)
    return list(zip(bounds[:-1], bounds[1:]))


def add_rows(total: GroupStats, block: Any, codes: NDArray[Any], expm1_scale: float | None) -> None:
    """Adds the rows of a CSR `block`, whose rows have the `codes`, to `total` (codes x genes). Each
    value is added to its bin's running sum in row order, as one pass over a CSC matrix's columns adds
    them: the sums do not depend on how the rows are cut into blocks, nor on the layout."""
    n_genes = block.shape[1]
    keys = np.repeat(codes.astype(np.intp) * n_genes, np.diff(block.indptr))
    keys += block.indices
    values = block.data.astype(np.float64)
    np.add.at(total.sums.reshape(-1), keys, values)
    counted = keys if np.count_nonzero(values) == values.size else keys[values != 0]
    total.nonzero += np.bincount(counted, minlength=total.nonzero.size).reshape(total.nonzero.shape)
    if total.expm1_sums is not None:
        np.add.at(total.expm1_sums.reshape(-1), keys, np.expm1(values * expm1_scale))


def csr_stats(x: Any, codes: NDArray[Any], n_codes: int, expm1_scale: float | None) -> GroupStats:
    """The statistics of all columns of a CSR matrix, in blocks of rows (`row_blocks`)."""
    total = GroupStats.empty(n_codes, x.shape[1], expm1_scale is not None)
    for first, last in row_blocks(x.indptr):
        add_rows(total, x[first:last], codes[first:last], expm1_scale)
    return total
