"""Where the chunk tests read their genes: one source per run, which yields panels (blocks of genes x
all cells) in the form a chunk test takes.

- In memory: dense and CSC matrices are one panel, tested where they are. CSR is tested as it is (the
  CSR chunk tests cut their columns themselves, on the threads), or as a CSC copy where that copy fits
  the memory budget and the tests are against a reference (measured faster there).
- Backed (a file opened with `backed="r"`): panels of as many genes as the memory budget allows, read
  from disk while the tests of the panel before run. CSC and dense files are read a block of columns
  at a time; CSR files a block of rows at a time, each cut to the panel's genes, and the pieces put
  together in column form: every panel reads the whole file once, so a file far larger than the
  budget is read several times, but never held whole.

The per-group statistics of a CSR matrix come from blocks of its rows, each value added to its running
sum in row order, as for a CSC matrix: a file, the same matrix in memory and the same matrix as CSC
give the same sums to the bit.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from . import _kernels
from ._matrix import Matrix, float_dtype, with_test_dtypes
from ._stats import ENTRIES, GroupStats, add_rows, row_blocks
from ._warnings import warn_input

# Panels alive at once: the one under test and the one being read.
PANELS_ALIVE = 2
# A CSR panel is put together from its pieces: pieces, the joined rows and the column form at once.
CSR_ASSEMBLY = 3


@dataclass
class Panel:
    """Genes [lb, ub) of the run, held by `x` from its column `first` on."""

    lb: int
    ub: int
    x: Any
    first: int


@dataclass
class RowStats:
    """Per-group statistics summed over blocks of rows, as a source of rows reads them."""

    codes: NDArray[Any]
    total: GroupStats
    expm1_scale: float | None

    def add(self, block: sp.csr_matrix, first_row: int) -> None:
        """Adds the rows of `block`, the rows from `first_row` on; duplicate entries summed first."""
        if not block.has_canonical_format:
            block = block.copy()
            block.sum_duplicates()  # whole rows: every duplicate of an entry is in the block
        add_rows(self.total, block, self.codes[first_row : first_row + block.shape[0]], self.expm1_scale)


class Source:
    """Panels of genes for the chunk tests."""

    kind: str  # what the chunk tests receive: "dense", "csc" or "csr"
    layout: str  # how messages describe it
    by_rows = False  # statistics from blocks of rows (`RowStats`), not from each chunk's columns
    reads = False  # panels are read from disk as they are asked for

    def __init__(self, matrix: Matrix) -> None:
        self.matrix = matrix

    def panels(self, rows: RowStats | None) -> Iterator[Panel]:
        raise NotImplementedError


class InMemory(Source):
    def __init__(self, matrix: Matrix, x: Any, kind: str, layout: str) -> None:
        super().__init__(matrix)
        self.x, self.kind, self.layout = x, kind, layout
        self.by_rows = matrix.kind == "csr"  # the rows as given, also where the tests read a CSC copy

    def panels(self, rows: RowStats | None) -> Iterator[Panel]:
        yield Panel(0, self.matrix.shape[1], self.x, 0)
        if rows is not None:
            # On the calling thread, while the chunk tests of the panel run on the pool.
            rows_of = self.matrix.x
            for first, last in row_blocks(rows_of.indptr):
                rows.add(rows_of[first:last], first)


class Backed(Source):
    """A matrix on disk, read a panel of genes at a time."""

    def __init__(self, matrix: Matrix, budget: int, warn: bool = True) -> None:
        super().__init__(matrix)
        self.kind = "dense" if matrix.kind == "dense" else "csc"
        self.layout = f"{matrix.kind} (read from disk)"
        self.reads = True
        self.by_rows = matrix.kind == "csr"
        n_genes = matrix.shape[1]
        # A value in memory, and a sparse one's index; half the budget is the chunk tests'.
        per_gene = matrix.values_per_gene * (np.dtype(matrix.x.dtype).itemsize + (0 if self.kind == "dense" else 8))
        share = budget / 2 / (PANELS_ALIVE * (CSR_ASSEMBLY if matrix.kind == "csr" else 1))
        self.width = max(1, min(n_genes, int(share // max(per_gene, 1.0))))
        # Rows of a CSR file are read in blocks of stored values, a block read and cut at a time.
        self.block_entries = int(min(ENTRIES, max(1 << 16, share // 32)))
        self.blocks: list[tuple[int, int]] | None = None
        self.kept: NDArray[np.intp] | None = None
        passes = -(-n_genes // self.width)
        if matrix.kind == "csr" and passes > 1 and warn:
            warn_input(
                f"{matrix.what} is stored as CSR, which is read a block of genes at a time by reading the whole "
                f"file: within the memory budget that takes {passes} readings of it. Store it as CSC "
                f"(adata.X = adata.X.tocsc() before writing) to read it once, or allow more memory"
                f"{matrix.words.silence}"
            )

    def columns(self, lb: int, ub: int) -> Any:
        """The file's columns of the run's genes [lb, ub): a slice, or the selected columns."""
        selected = self.matrix.columns
        return slice(lb, ub) if selected is None else selected[lb:ub]

    def panels(self, rows: RowStats | None) -> Iterator[Panel]:
        n_genes = self.matrix.shape[1]
        for lb in range(0, n_genes, self.width):
            ub = min(lb + self.width, n_genes)
            if self.matrix.kind == "csr":
                x = self.csr_panel(lb, ub, rows if lb == 0 else None)
            else:
                x = self.column_panel(lb, ub)
            yield Panel(lb, ub, x, 0)

    def column_panel(self, lb: int, ub: int) -> Any:
        """Columns of a CSC or dense file, in memory, rows selected, as the chunk tests take them."""
        x, keep = self.matrix.x, self.matrix.rows
        block = x[:, self.columns(lb, ub)]
        if self.matrix.kind == "dense":
            block = np.asarray(block)
            if keep is not None:
                block = block[keep]
            return block.astype(float_dtype(block.dtype), copy=False)
        if keep is not None:
            block = block[keep]
        return canonical_csc(with_test_dtypes(block.tocsc()), self.matrix.what, self.matrix.words.silence)

    def csr_panel(self, lb: int, ub: int, rows: RowStats | None) -> sp.csc_matrix:
        """Columns of a CSR file: its rows read in blocks, each cut to the panel's columns."""
        x, keep = self.matrix.x, self.matrix.rows
        if self.blocks is None:
            indptr = np.asarray(x.group["indptr"][:], dtype=np.int64)
            self.kept = np.arange(x.shape[0]) if keep is None else np.flatnonzero(keep)
            # Blocks of the rows tested, each read whole: a share of the budget's, as the panel's.
            tested_indptr = np.concatenate([[0], np.cumsum(np.diff(indptr)[self.kept])])
            del indptr
            self.blocks = row_blocks(tested_indptr, self.block_entries)
        kept = self.kept
        assert kept is not None
        pieces = []
        for first, last in self.blocks:
            lo, hi = int(kept[first]), int(kept[last - 1]) + 1
            block = x[lo:hi]
            if keep is not None:
                block = block[keep[lo:hi]]
            block = with_test_dtypes(block)
            if rows is not None:
                rows.add(block, first)
            pieces.append(block[:, self.columns(lb, ub)])
        panel = sp.vstack(pieces, format="csr")
        del pieces
        return canonical_csc(with_test_dtypes(panel.tocsc()), self.matrix.what, self.matrix.words.silence)


def canonical_csc(x: sp.csc_matrix, what: str, silence: str) -> sp.csc_matrix:
    if not x.has_canonical_format:
        stored = x.nnz
        x.sum_duplicates()
        if x.nnz < stored:
            warn_input(f"{what} has duplicate entries; they are summed{silence}")
    x.eliminate_zeros()
    return x


def csc_copy_bytes(x: Any) -> int:
    """Memory of `x` (CSR) converted to CSC: values, row indices, column offsets."""
    index = max(x.indices.dtype.itemsize, 8 if x.nnz > np.iinfo(np.int32).max else 4)
    return int(x.nnz * (x.data.dtype.itemsize + index) + (x.shape[1] + 1) * index)


def csc_copy(x: Any, threads: int) -> Any:
    """A CSR matrix converted to CSC by the engine on `threads` threads; each column's rows ascending,
    duplicate entries kept (in their order), as SciPy's tocsc() leaves them."""
    data, indices, indptr = _kernels.csr_to_csc(x, threads)
    return sp.csc_matrix((data, indices, indptr), shape=x.shape, copy=False)


def open_source(matrix: Matrix, budget: int, *, threads: int = 1, warn: bool) -> Source:
    """The source of a run over `matrix` with `budget` bytes to spend beyond the input, `threads` to
    convert it with."""
    if matrix.backed:
        return Backed(matrix, budget, warn)
    x, kind, layout, owned = matrix.x, matrix.kind, str(matrix.kind), False
    # Measured (benchmarks/package.py, 200,000 cells): the CSC tests with a CSC copy made by the engine
    # take less time than the CSR tests, which cut each chunk out of every row; so CSR is tested as it
    # is only when the copy does not fit the budget. The copy sorts each column's rows; duplicates are
    # summed below.
    if kind == "csr" and csc_copy_bytes(x) <= budget:
        x, kind, layout, owned = csc_copy(x, threads), "csc", "csc (converted from csr)", True
    if not matrix.canonical:
        if not owned:
            x = x.copy()
        unsorted, stored = not owned and not x.has_sorted_indices, x.nnz
        x.sum_duplicates()
        found = [
            problem
            for problem, present in (("unsorted indices", unsorted), ("duplicate entries", x.nnz < stored))
            if present
        ]
        if found and warn:
            warn_input(
                f"{matrix.what} has {' and '.join(found)}; it is tested as a canonical copy (indices sorted, "
                f"duplicates summed). Call X.sum_duplicates() on it first to save the copy or to sum "
                f"the duplicates as you mean to{matrix.words.silence}"
            )
        owned = True
    if matrix.stored_zeros and not owned:
        x = x.copy()
    # A canonical matrix without stored zeros has none in its CSC copy either: no pass to look for them.
    if matrix.stored_zeros or not matrix.canonical:  # also the zeros that summed duplicates may leave
        x.eliminate_zeros()
    return InMemory(matrix, x, kind, layout)
