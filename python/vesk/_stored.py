"""A sparse matrix stored in a file (an .h5ad file's HDF5 group, or a zarr group): its arrays read a
block at a time, every block checked before anything else uses it.

The stored arrays are input like any other: a pointer or an index out of order would make SciPy read
or write outside its arrays. So the structure is checked up front (the arrays' lengths, the first and
last pointer), each block's pointers as they are read (within the stored values, never decreasing),
and each block's indices before a block is cut or converted: for CSR by the engine's conversion to
CSC, which checks every index it places; for CSC against the number of rows. A damaged file ends in
`VeskInputError`, which names the matrix, its file and the array at fault.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from types import SimpleNamespace
from typing import Any, NoReturn

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

import vesk_backend

from . import _kernels
from ._errors import VeskInputError, one_line

# Pointers read at once while the rows (CSR) or columns (CSC) are cut into blocks of stored values.
POINTER_WINDOW = 1 << 20


def index_type(n: int) -> type[np.signedinteger[Any]]:
    """The narrower of int32 and int64 that holds indices and pointers up to `n`."""
    return np.int32 if n <= np.iinfo(np.int32).max else np.int64


@dataclass
class Block:
    """Rows (CSR) or columns (CSC) [lo, hi) of a stored matrix: their values, minor indices and
    pointers rebased to 0, all checked."""

    lo: int
    hi: int
    data: NDArray[Any]
    indices: NDArray[Any]
    indptr: NDArray[Any]


class Stored:
    """The arrays `data`, `indices` and `indptr` of a CSR or CSC matrix in a file, and its shape."""

    def __init__(self, x: Any, what: str) -> None:
        self.what = what
        self.format: str = x.format
        group = x.group
        try:
            self.data, self.indices, self.indptr = group["data"], group["indices"], group["indptr"]
        except KeyError as missing:
            self.refuse(f"its array {one_line(missing)} is missing")
        self.shape = (int(x.shape[0]), int(x.shape[1]))
        by_rows = self.format == "csr"
        self.n_major, self.n_minor = self.shape if by_rows else self.shape[::-1]
        self.major, self.minor = ("row", "column") if by_rows else ("column", "row")
        self.nnz = int(self.indices.shape[0]) if self.indices.ndim == 1 else -1

    def refuse(self, problem: str) -> NoReturn:
        raise VeskInputError(f"{self.what} is not a valid sparse matrix: {problem}")

    def load(self, name: str, part: slice) -> NDArray[Any]:
        """Entries `part` of the stored array `name`; a read that fails (a damaged chunk, a checksum that
        does not match) is refused as damage."""
        try:
            return np.asarray(getattr(self, name)[part])
        except Exception as failed:  # h5py and zarr raise many kinds for a damaged file
            self.refuse(f"{name}[{part.start:,}:{part.stop:,}] cannot be read: {one_line(failed)}")

    def check_structure(self) -> None:
        """Everything that can be checked without reading the indices: what the blocks' reading and
        the value checks rely on."""
        for name, array in (("data", self.data), ("indices", self.indices), ("indptr", self.indptr)):
            if array.ndim != 1:
                self.refuse(f"{name} has {array.ndim} dimensions instead of 1")
        for name, array in (("indices", self.indices), ("indptr", self.indptr)):
            if np.dtype(array.dtype).kind not in "iu":
                self.refuse(f"{name} holds values of type {array.dtype}, not integers")
        n_pointers, n_values = int(self.indptr.shape[0]), int(self.data.shape[0])
        if n_pointers != self.n_major + 1:
            self.refuse(
                f"indptr has {n_pointers:,} entries, but the shape {self.shape} needs {self.n_major + 1:,} "
                f"(one per {self.major} and one more)"
            )
        if n_values != self.nnz:
            self.refuse(f"data holds {n_values:,} values but indices {self.nnz:,}")
        first = int(self.load("indptr", slice(0, 1)).astype(np.int64)[0])
        last = int(self.load("indptr", slice(n_pointers - 1, n_pointers)).astype(np.int64)[0])
        if first != 0:
            self.refuse(f"indptr starts at {first} instead of 0")
        if last != self.nnz:
            self.refuse(f"indptr ends at {last:,}, but {self.nnz:,} values are stored")
        # Every pointer, a window at a time: 8 bytes a row or column, against the values' 8 or more.
        end = 0
        for window in range(0, self.n_major, POINTER_WINDOW):
            end = int(self.pointers(window, min(self.n_major, window + POINTER_WINDOW), end)[-1])

    def pointers(self, lo: int, hi: int, start: int | None) -> NDArray[np.int64]:
        """indptr[lo : hi + 1], checked: starting at `start` (None: anywhere from 0 on), never decreasing,
        within the stored values."""
        ptr = self.load("indptr", slice(lo, hi + 1)).astype(np.int64)
        if ptr.shape != (hi - lo + 1,):
            self.refuse(f"indptr[{lo}:{hi + 1}] could not be read whole")
        if ptr[0] < 0 or (start is not None and ptr[0] != start):
            self.refuse(f"indptr[{lo}] is {ptr[0]}, not {start if start is not None else 'a position'}")
        steps = np.diff(ptr)
        if steps.size and steps.min() < 0:
            at = lo + int(np.argmax(steps < 0))
            self.refuse(f"indptr decreases after {self.major} {at} (from {ptr[at - lo]} to {ptr[at - lo + 1]})")
        if ptr[-1] > self.nnz:
            self.refuse(f"indptr points to value {int(ptr[-1]):,} of {self.nnz:,}")
        return ptr

    def spans(self, entries: int) -> Iterator[tuple[int, int, NDArray[np.int64]]]:
        """Rows (CSR) or columns (CSC) [lo, hi) in blocks of about `entries` stored values (a longer one
        alone), with their checked pointers."""
        end = 0
        for window in range(0, self.n_major, POINTER_WINDOW):
            window_end = min(self.n_major, window + POINTER_WINDOW)
            ptr = self.pointers(window, window_end, end)
            end = int(ptr[-1])
            # Cut where the stored values pass a multiple of `entries`, counted from the window's start.
            marks = np.arange(int(ptr[0]) + entries, end, entries)
            cuts = np.unique(np.concatenate([[0], np.searchsorted(ptr, marks, side="right") - 1, [len(ptr) - 1]]))
            for a, b in zip(cuts[:-1].tolist(), cuts[1:].tolist()):
                if b > a:
                    yield window + a, window + b, ptr[a : b + 1]

    def read(self, lo: int, hi: int, ptr: NDArray[np.int64]) -> Block:
        """The stored values and indices of rows (CSR) or columns (CSC) [lo, hi) with pointers `ptr`
        (from `spans` or `pointers`); the index type narrowed where it holds the block."""
        first, last = int(ptr[0]), int(ptr[-1])
        data = self.load("data", slice(first, last))
        indices = self.load("indices", slice(first, last))
        if data.shape != (last - first,) or indices.shape != (last - first,):
            self.refuse(f"values [{first:,}, {last:,}) could not be read whole")
        # int32 where every index the file's type can hold fits it, else int64 (unsigned ones too): an
        # index out of range keeps its value, for the checks to find.
        narrow = indices.dtype.kind == "i" and indices.dtype.itemsize <= 4
        index = np.int32 if narrow and index_type(max(self.n_minor, last - first)) is np.int32 else np.int64
        indices = indices.astype(index, copy=False)
        return Block(lo, hi, data, indices, (ptr - first).astype(index))

    def check_indices(self, block: Block) -> None:
        """Refuses a block with a minor index out of range (for CSC; CSR blocks are checked by the engine's
        conversion)."""
        if block.indices.size:
            low, high = int(block.indices.min()), int(block.indices.max())
            if low < 0 or high >= self.n_minor:
                bad = low if low < 0 else high
                self.refuse(
                    f"indices hold {self.minor} {bad} in {self.major}s [{block.lo}, {block.hi}), outside "
                    f"[0, {self.n_minor})"
                )


class ArraysInMemory:
    """A CSR or CSC matrix in memory seen as a stored one (its arrays as the group's), so that a CSR
    matrix whose CSC copy would not fit the budget is converted in blocks of rows as a file is."""

    def __init__(self, x: Any) -> None:
        self.format, self.shape, self.dtype = x.format, x.shape, x.data.dtype
        self.group = {"data": x.data, "indices": x.indices, "indptr": x.indptr}


def csr_block_to_csc(
    stored: Stored,
    block: Block,
    n_rows: int,
    threads: int,
    out: tuple[NDArray[Any], NDArray[Any], NDArray[Any]] | None = None,
) -> sp.csc_matrix:
    """A checked block of `n_rows` CSR rows in CSC form (each column's rows ascending, duplicate
    entries kept in their order), made by the engine, which checks every index it places: in new
    arrays, or in the start of `out`'s (data, indices, indptr), of the block's types with room for it."""
    rows = SimpleNamespace(data=block.data, indices=block.indices, indptr=block.indptr, shape=(n_rows, stored.n_minor))
    try:
        data, indices, indptr = _kernels.csr_to_csc(rows, threads, out)
    except vesk_backend.PanicException as abort:
        stored.refuse(f"in rows [{block.lo:,}, {block.hi:,}) of the file: {one_line(abort)}")
    nnz = len(block.data)
    return sp.csc_matrix(
        (data[:nnz], indices[:nnz], indptr[: stored.n_minor + 1]), shape=(n_rows, stored.n_minor), copy=False
    )


def kept_rows(block: Block, keep: NDArray[np.bool_]) -> Block:
    """The rows of a checked CSR block that `keep` (one flag per row of the block) selects."""
    counts = np.diff(block.indptr)
    entries = np.repeat(keep, counts)
    indptr = np.concatenate([[0], np.cumsum(counts[keep])]).astype(block.indptr.dtype)
    return Block(block.lo, block.hi, block.data[entries], block.indices[entries], indptr)
