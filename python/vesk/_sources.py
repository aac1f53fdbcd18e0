"""Where the chunk tests read their genes: one source per run, which yields panels (blocks of genes x
all cells) in the form a chunk test takes.

- In memory: a dense matrix, and a CSC matrix that is canonical, are one panel, tested where they are;
  a CSC matrix that is not (or that stores zeros) is made canonical on a copy, whole where the copy
  fits the budget's share for the matrix and a panel of genes at a time otherwise. CSR is always tested
  as CSC, whether the groups are tested against the rest or against a reference: as a CSC copy made by
  the engine where that copy fits the budget's share (the CSC tests with the copy take less time than
  the CSR tests), and otherwise converted a panel of genes at a time, its arrays read as a CSR file's
  are.
- Backed (a file opened with `backed="r"`, or a zarr group): panels of as many genes as the budget's
  share allows, read from disk while the tests of the panel before run, every block checked as it is
  read (`_stored`). CSC and dense files are read a block of columns at a time. A CSR file is read
  once, a block of rows at a time: each block converted to CSC by the engine (which checks every
  index) and cut into the panels' columns; the pieces are kept in memory while they fit the budget
  and written to a temporary folder beyond it, and each panel is put together from its pieces.

The per-group statistics of a CSR matrix come from blocks of its rows, each value added to its running
sum in row order, as for a CSC matrix: a file, the same matrix in memory and the same matrix as CSC
give the same sums to the bit.
"""

from __future__ import annotations

import itertools
import os
import queue
import shutil
import tempfile
from collections.abc import Generator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from . import _kernels
from ._budget import Budget
from ._canonical import Fixed, made_canonical
from ._matrix import SAMPLE, Matrix, check_values, extremes, float_dtype, summarise, with_test_dtypes
from ._stats import GroupStats, add_rows, row_blocks
from ._stored import ArraysInMemory, Block, Stored, csr_block_to_csc, index_type, kept_rows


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
        block, _ = made_canonical(block, owned=False, zeros=False)  # whole rows: every duplicate is in the block
        add_rows(self.total, block, self.codes[first_row : first_row + block.shape[0]], self.expm1_scale)


class Source:
    """Panels of genes for the chunk tests."""

    kind: str  # what the chunk tests receive: "dense" or "csc" (every source turns CSR into CSC)
    layout: str  # how messages describe it
    by_rows = False  # statistics from blocks of rows (`RowStats`), not from each chunk's columns
    reads = False  # panels are read from disk as they are asked for

    def __init__(self, matrix: Matrix) -> None:
        self.matrix = matrix
        self.fixed = Fixed()  # what making the panels canonical found, for one warning after the run

    def panels(self, rows: RowStats | None) -> Generator[Panel]:
        raise NotImplementedError


class InMemory(Source):
    def __init__(self, matrix: Matrix, x: Any, kind: str, layout: str) -> None:
        super().__init__(matrix)
        self.x, self.kind, self.layout = x, kind, layout
        self.by_rows = matrix.kind == "csr"  # the rows as given, also where the tests read a CSC copy

    def panels(self, rows: RowStats | None) -> Generator[Panel]:
        yield Panel(0, self.matrix.shape[1], self.x, 0)
        if rows is not None:
            # On the calling thread, while the chunk tests of the panel run on the pool.
            rows_of = self.matrix.x
            for first, last in row_blocks(rows_of.indptr):
                rows.add(rows_of[first:last], first)


class Backed(Source):
    """A matrix in a file, read a panel of genes at a time, every block checked as it is read; also CSR
    in memory without room for its CSC copy, whose arrays are read as a file's are."""

    def __init__(self, matrix: Matrix, budget: Budget, threads: int = 1, layout: str | None = None) -> None:
        super().__init__(matrix)
        self.kind = "dense" if matrix.kind == "dense" else "csc"
        self.layout = layout or f"{matrix.kind} (read from disk)"
        self.reads = True
        self.by_rows = matrix.kind == "csr"
        self.budget, self.threads = budget, threads
        self.stored = None if matrix.kind == "dense" else Stored(matrix.x, matrix.named)
        n_genes = matrix.shape[1]
        # A value in memory, and a sparse one's index (int32 where it holds every row number and position).
        index = 0 if self.kind == "dense" else np.dtype(index_type(max(matrix.shape[0], matrix.nnz))).itemsize
        per_value = float_dtype(np.dtype(matrix.x.dtype)).itemsize + index
        # A CSR file's blocks stay in memory if all of them fit the budget's share, else all go to disk.
        stored = matrix.nnz * per_value
        self.held = matrix.kind == "csr" and stored <= budget.pieces
        share = budget.panel
        block = budget.csr_block(self.held)
        if self.held:
            # Blocks of at most an eighth of the matrix and panels of at most a quarter: the run then holds
            # about 1.5 times the matrix at once (the blocks kept beside two more, each with its conversion,
            # or beside two panels), less than loading the matrix and copying it to CSC would.
            block, share = min(block, stored // 8), min(share, stored // 4)
        elif matrix.kind != "csr":
            # Panels of at most a third of the matrix: the one tested beside the one read hold less than
            # the matrix loaded whole would.
            share = min(share, stored // 3)
        self.width = max(1, min(n_genes, int(share // max(matrix.values_per_gene * per_value, 1.0))))
        # A CSR file is read once, in blocks of rows of about this many stored values.
        self.block_entries = int(max(1 << 12, block // per_value))

    def genes(self, lb: int, ub: int) -> NDArray[np.intp]:
        """The file's columns of the run's genes [lb, ub)."""
        selected = self.matrix.columns
        return np.arange(lb, ub) if selected is None else selected[lb:ub]

    def panels(self, rows: RowStats | None) -> Generator[Panel]:
        n_genes = self.matrix.shape[1]
        bounds = [(lb, min(lb + self.width, n_genes)) for lb in range(0, n_genes, self.width)]
        if self.matrix.kind == "csr":
            yield from self.csr_panels(bounds, rows)
            return
        for lb, ub in bounds:
            yield Panel(lb, ub, self.dense_panel(lb, ub) if self.kind == "dense" else self.csc_panel(lb, ub), 0)

    def dense_panel(self, lb: int, ub: int) -> NDArray[Any]:
        """Columns of a dense file, rows selected, as the dense tests take them."""
        x, keep, selected = self.matrix.x, self.matrix.rows, self.matrix.columns
        block = np.asarray(x[:, slice(lb, ub) if selected is None else selected[lb:ub]])
        if keep is not None:
            block = block[keep]
        return block.astype(float_dtype(block.dtype), copy=False)

    def csc_panel(self, lb: int, ub: int) -> sp.csc_matrix:
        """Columns of a CSC file, each run of adjacent columns read at once and checked, rows selected."""
        stored, genes = self.stored, self.genes(lb, ub)
        assert stored is not None
        runs = np.split(genes, np.flatnonzero(np.diff(genes) != 1) + 1)
        blocks = []
        for run in runs:
            first, last = int(run[0]), int(run[-1]) + 1
            block = stored.read(first, last, stored.pointers(first, last, None))
            stored.check_indices(block)
            blocks.append(block)
        index = np.int64 if any(b.indices.dtype == np.int64 for b in blocks) else np.int32
        if len(blocks) == 1:  # adjacent columns: the block as it was read
            data, indices, indptr = blocks[0].data, blocks[0].indices.astype(index, copy=False), blocks[0].indptr
        else:
            data, indices = (np.concatenate([b.data for b in blocks]), np.concatenate([b.indices for b in blocks]))
            indptr = np.concatenate([[0], np.cumsum(np.concatenate([np.diff(b.indptr) for b in blocks]))])
        del blocks
        indptr = indptr.astype(index_type(max(stored.n_minor, int(indptr[-1]))))
        x = sp.csc_matrix(
            (data, indices.astype(index, copy=False), indptr), shape=(stored.n_minor, len(genes)), copy=False
        )
        del data, indices
        if self.matrix.rows is not None:
            x = x[self.matrix.rows]
        # A file's arrays are read into new ones; a matrix in memory is read where it is, never changed.
        x, fixed = made_canonical(with_test_dtypes(x), owned=not isinstance(self.matrix.x, ArraysInMemory))
        self.fixed.add(fixed)
        return x

    def csr_panels(self, bounds: list[tuple[int, int]], rows: RowStats | None) -> Generator[Panel]:
        """The panels of a CSR file, read once: each block of rows checked and converted to CSC by the
        engine and kept (in memory, or on disk beyond the budget's share), and each panel put together
        from the blocks' pieces of its columns in row order."""
        stored, keep, selected = self.stored, self.matrix.rows, self.matrix.columns
        assert stored is not None
        n_rows = self.matrix.shape[0]
        index = index_type(max(n_rows, stored.nnz))
        pieces = Pieces(self.held, self.budget.folder, index)

        # Values not checked before (a file's) are checked as they are read: each block's extremes and
        # its part of the whole-number sample, every `step`-th stored value, as `_matrix` samples them.
        pending, step = self.matrix.pending, max(1, stored.nnz // SAMPLE)
        seen: list[tuple[NDArray[Any], NDArray[Any]]] = []

        def converted(span: tuple[int, int, NDArray[np.int64]]) -> tuple[sp.csc_matrix, Any, Buffers | None]:
            """A block's columns, and what its values showed (None when they need no checks)."""
            block, values = stored.read(*span), None
            if pending is not None and block.data.size:
                low, high, _ = extremes(block.data)
                # A copy: a view would keep the whole block alive.
                values = (np.array([low, high]), block.data[(-int(span[2][0])) % step :: step].copy())
            if keep is not None:
                block = kept_rows(block, keep[block.lo : block.hi])
            buffers = None if spare is None else spare.get()
            out = None if buffers is None else buffers.fitting(block, stored.n_minor, self.block_entries)
            columns = csr_block_to_csc(stored, block, len(block.indptr) - 1, convert_threads, out)
            columns = with_test_dtypes(columns)
            return (columns if selected is None else columns[:, selected]), values, buffers

        # The blocks ahead of the one being kept are read and converted on threads of their own (the
        # engine without the interpreter lock), the reading of one beside the conversion of another.
        ahead = max(1, min(AHEAD, self.threads))
        convert_threads = max(1, self.threads // ahead)
        # Blocks that go to disk are converted into the same arrays over and over: one set for each
        # block being converted and one for the block being written.
        spare: queue.SimpleQueue[Buffers] | None = None
        if not self.held:
            spare = queue.SimpleQueue()
            for _ in range(ahead + 1):
                spare.put(Buffers())
        workers = ThreadPoolExecutor(max_workers=ahead, thread_name_prefix="vesk-read")
        try:
            tested = 0  # rows tested before the block
            spans = stored.spans(self.block_entries)
            coming = [workers.submit(converted, span) for span in itertools.islice(spans, ahead)]
            while coming:
                columns, values, buffers = coming.pop(0).result()
                coming += [workers.submit(converted, span) for span in itertools.islice(spans, 1)]
                if values is not None:
                    seen.append(values)
                if rows is not None:
                    rows.add(columns.tocsr(), tested)
                pieces.add(columns, tested)
                tested += columns.shape[0]
                del columns
                if spare is not None and buffers is not None:
                    spare.put(buffers)
            spare = buffers = None  # the tests need the room
            if pending is not None:
                n_values = stored.shape[0] * stored.shape[1]
                check_values(summarise(seen, stored.nnz < n_values), sparse=True, checks=pending)
            for lb, ub in bounds:
                panel, ascending, zeros = pieces.panel(lb, ub, n_rows)
                panel, fixed = made_canonical(panel, owned=True, canonical=ascending, zeros=zeros)
                self.fixed.add(fixed)
                yield Panel(lb, ub, panel, 0)
                del panel
        finally:
            workers.shutdown(wait=True, cancel_futures=True)
            pieces.close()


# Blocks of a CSR file read and converted at once, ahead of the one being kept, at the most; each
# conversion runs on its share of the run's threads.
AHEAD = 2


class Buffers:
    """The arrays of a block's CSC form (data, indices, indptr), kept to convert the next block into."""

    def __init__(self) -> None:
        self.arrays: tuple[NDArray[Any], NDArray[Any], NDArray[Any]] | None = None

    def fitting(self, block: Block, n_columns: int, entries: int) -> tuple[NDArray[Any], NDArray[Any], NDArray[Any]]:
        """Arrays of the block's types with room for it (made anew when the kept ones have not)."""
        kept, n = self.arrays, len(block.data)
        if (
            kept is None
            or (kept[0].dtype, kept[1].dtype) != (block.data.dtype, block.indices.dtype)
            or len(kept[0]) < n
            or len(kept[2]) < n_columns + 1
        ):
            self.arrays = None  # the old ones go before the new ones come
            size = max(n, entries + entries // 8)  # blocks pass `entries` by one row's values
            self.arrays = kept = (
                np.empty(size, block.data.dtype),
                np.empty(size, block.indices.dtype),
                np.empty(n_columns + 1, block.indices.dtype),
            )
        return kept


class Pieces:
    """The blocks of a CSR file's rows in CSC form (rows numbered from the first tested row), from which
    the panels are put together: kept in memory (`held`), or written one after another to a file in a
    temporary folder under `folder`. A panel's piece of a block is the range of the block's arrays
    between the pointers of the panel's first and last column. The folder is removed by `close`, also
    on an interrupt."""

    def __init__(self, held: bool, folder: str, index: type[np.signedinteger[Any]]) -> None:
        self.held, self.parent, self.index = held, folder, index
        # Per block: its column pointers, and its (rows, values) in memory or their offset in the file.
        self.blocks: list[tuple[NDArray[np.int64], tuple[NDArray[Any], NDArray[Any]] | int]] = []
        self.folder: str | None = None
        self.file: Any = None
        self.dtype: np.dtype[Any] = np.dtype(np.float32)
        # The arrays a piece of a block is read into from the file, by type.
        self.staging: dict[np.dtype[Any], NDArray[Any]] = {}

    def add(self, columns: sp.csc_matrix, first_row: int) -> None:
        """Keeps a block's columns (CSC, every column of the run, rows from `first_row` on)."""
        self.dtype = columns.data.dtype
        rows = columns.indices.astype(self.index, copy=False)  # the block's own arrays: changed in place
        if first_row:
            rows += self.index(first_row)
        indptr = columns.indptr.astype(np.int64)
        if self.held:
            self.blocks.append((indptr, (rows, columns.data)))
            return
        try:
            if self.file is None:
                self.folder = tempfile.mkdtemp(prefix="vesk-", dir=self.parent)
                self.file = open(os.path.join(self.folder, "blocks"), "w+b")  # noqa: SIM115 (closed by close())
            offset = self.file.seek(0, os.SEEK_END)
            self.write(rows)
            self.write(columns.data)
        except OSError as failed:
            raise OSError(
                f"the matrix's blocks could not be written to a temporary folder in {self.parent!r} "
                f"({failed.strerror or failed}); give one with room (tmp_dir=, --tmp-dir), or a larger memory budget"
            ) from None
        self.blocks.append((indptr, offset))

    def write(self, array: NDArray[Any]) -> None:
        array.tofile(self.file)

    def panel(self, lb: int, ub: int, n_rows: int) -> tuple[sp.csc_matrix, bool, bool]:
        """Columns [lb, ub) put together: each column's pieces one after another, in the order of the rows;
        with whether every column's rows are ascending once each (the blocks' rows follow each other, so
        within each block is enough) and whether a stored value is zero."""
        width = ub - lb
        if len(self.blocks) == 1 and self.held:
            # One block holds every row: the panel is its columns, where they are.
            indptr, (rows, values) = self.blocks[0]  # type: ignore[misc]
            start, stop = int(indptr[lb]), int(indptr[ub])
            within = (indptr[lb : ub + 1] - start).astype(self.index)
            panel = sp.csc_matrix((values[start:stop], rows[start:stop], within), shape=(n_rows, width), copy=False)
            return panel, bool(panel.has_canonical_format), bool(np.count_nonzero(panel.data) < panel.nnz)
        pointers = np.array([indptr[lb : ub + 1] for indptr, _ in self.blocks], dtype=np.int64).reshape(-1, width + 1)
        counts = np.diff(pointers, axis=1)  # (blocks, columns)
        indptr = np.concatenate([[0], np.cumsum(counts.sum(axis=0))])
        # Each block's run of a column goes after the same column's runs of the blocks before it.
        places = indptr[:-1] + (np.cumsum(counts, axis=0) - counts)
        rows, values = np.empty(int(indptr[-1]), self.index), np.empty(int(indptr[-1]), self.dtype)
        ascending, zeros = True, False
        for b, (block_indptr, kept) in enumerate(self.blocks):
            if isinstance(kept, int):
                # The block's piece, one run of the file for its rows and one for its values.
                first, n = int(pointers[b, 0]), int(pointers[b, -1] - pointers[b, 0])
                at_values = kept + int(block_indptr[-1]) * rows.itemsize + first * values.itemsize
                kept = (self.read(kept + first * rows.itemsize, n, rows.dtype), self.read(at_values, n, values.dtype))
                within = pointers[b] - first
            else:
                within = pointers[b]
            sorted_once, zero = _kernels.place_runs(rows, values, kept[0], kept[1], within, places[b])
            ascending, zeros = ascending and sorted_once, zeros or zero
        panel = sp.csc_matrix((values, rows, indptr.astype(self.index)), shape=(n_rows, width), copy=False)
        return panel, ascending, zeros

    def read(self, offset: int, n: int, dtype: np.dtype[Any]) -> NDArray[Any]:
        """`n` items of `dtype` from the temporary file at `offset`, in an array kept for the next read
        of this type (the one before is no longer needed then)."""
        kept = self.staging.get(dtype)
        if kept is None or len(kept) < n:
            self.staging.pop(dtype, None)
            kept = self.staging[dtype] = np.empty(max(n, 2 * len(kept) if kept is not None else n), dtype)
        out = kept[:n]
        if n and os.preadv(self.file.fileno(), [memoryview(out).cast("B")], offset) != out.nbytes:
            raise OSError(f"the temporary file {self.file.name} was cut short while vesk used it")
        return out

    def close(self) -> None:
        self.blocks, self.staging = [], {}
        if self.file is not None:
            self.file.close()
            self.file = None
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


def csc_copy_bytes(x: Any) -> int:
    """Memory of `x` (CSR) converted to CSC, or of a copy of `x` (CSC): values, row indices, column offsets."""
    index = max(x.indices.dtype.itemsize, 8 if x.nnz > np.iinfo(np.int32).max else 4)
    return int(x.nnz * (x.data.dtype.itemsize + index) + (x.shape[1] + 1) * index)


def csc_copy(x: Any, threads: int) -> Any:
    """A CSR matrix converted to CSC by the engine on `threads` threads; each column's rows ascending,
    duplicate entries kept (in their order), as SciPy's tocsc() leaves them."""
    data, indices, indptr = _kernels.csr_to_csc(x, threads, None)
    return sp.csc_matrix((data, indices, indptr), shape=x.shape, copy=False)


def open_source(matrix: Matrix, budget: Budget, *, threads: int = 1, by_columns: bool = True) -> Source:
    """The source of a run over `matrix` within `budget`, with `threads` to convert it with. Without
    `by_columns` (a run that reads the group statistics alone, which CSR gives in one walk over its
    rows), CSR in memory is read as it is."""
    if matrix.backed:
        return Backed(matrix, budget, threads)
    x, kind, layout, owned = matrix.x, matrix.kind, str(matrix.kind), False
    # Measured (benchmarks/package.py, 200,000 cells): the CSC tests with a CSC copy made by the engine
    # take less time than the CSR tests, which cut each chunk out of every row. The copy sorts each
    # column's rows; duplicates are summed below.
    if kind == "csr" and not by_columns:
        pass
    elif kind == "csr" and csc_copy_bytes(x) <= budget.data:
        x, kind, layout, owned = csc_copy(x, threads), "csc", "csc (converted from csr)", True
    elif kind == "csr":
        # Without room for the copy, CSR is converted a panel of genes at a time, as a CSR file is read:
        # the CSR tests' cut of every chunk out of every row takes longer the smaller the chunks.
        rows = replace(matrix, x=ArraysInMemory(x), backed=True)
        return Backed(rows, budget, threads, layout="csc (converted from csr by panels)")
    if kind == "dense":
        return InMemory(matrix, x, kind, layout)
    if not owned and (not matrix.canonical or matrix.stored_zeros) and csc_copy_bytes(x) > budget.data:
        # A canonical copy of the whole matrix would not fit the budget: each panel is made canonical
        # on a copy of its own, as a CSC file's panels are.
        columns = replace(matrix, x=ArraysInMemory(x), backed=True)
        return Backed(columns, budget, threads, layout="csc (made canonical by panels)")
    # The summary counted the stored zeros of these values (a CSC copy holds the same ones).
    x, fixed = made_canonical(x, owned=owned, canonical=True if matrix.canonical else None, zeros=matrix.stored_zeros)
    source = InMemory(matrix, x, kind, layout)
    source.fixed = fixed
    return source
