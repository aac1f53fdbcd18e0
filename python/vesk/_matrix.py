"""The expression matrix as the chunk tests take it: checked, and of a kind they run on (a backed
matrix of any format is read from disk a panel of genes at a time, by `_sources`).

Every value problem is found here, before any test runs. In-memory input stays as it is where the
chunk tests can read it (dense NumPy in any layout, CSR or CSC); other formats and value types are
converted on a copy. Sparse input that is not canonical is only flagged here: the source of the run
(`_sources.open_source`) fixes it on the copy it makes anyway (`_canonical.made_canonical`).
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from . import _kernels
from ._errors import VeskInputError
from ._stored import Stored
from ._warnings import warn_input
from ._words import API_WORDS, Words

Kind = Literal["dense", "csr", "csc"]

# log1p of counts normalised to 1e4 (or even 1e6) per cell stays below 15; beyond this the values
# are on another scale and fold changes that take expm1 of them mean nothing.
LOG1P_MAX = 30.0
SAMPLE = 10_000  # stored values sampled for the whole-number test
BLOCK = 1 << 20  # values per block when a backed matrix's values are read for the checks
SIDE_BY_SIDE = 1 << 21  # stored values from which the structure and the values are checked at once


def no_hint() -> str:
    return ""


@dataclass(frozen=True)
class Checks:
    """What the values of a matrix must be, and how messages name the matrix and the settings."""

    what: str  # the matrix, e.g. "adata.X"
    is_log1p: bool
    allow_negative: bool
    warn: bool
    words: Words = API_WORDS
    hint: Callable[[], str] = no_hint  # other matrices to test instead: ", e.g. ...", or ""
    file: str | None = None  # the file the matrix is read from, if any

    @property
    def named(self) -> str:
        """The matrix as errors about its structure name it: with its file."""
        return self.what if self.file is None else f"{self.what} in {self.file}"


@dataclass
class Matrix:
    """A checked matrix, rows = cells, columns = genes, and how it is stored; `_sources.open_source`
    turns it into the blocks of genes the chunk tests read."""

    x: Any  # float32/float64 ndarray; scipy CSR/CSC; a backed dataset; or a Dask array (`_dask.DaskInput`)
    kind: Kind  # how it is stored: "dense", "csr" or "csc"
    shape: tuple[int, int]  # after leaving out rows and genes
    what: str  # how messages name it
    canonical: bool = True  # sparse: indices sorted, no duplicates; else made so on a copy before testing
    stored_zeros: bool = False  # sparse: explicitly stored zeros, to drop on a copy before testing
    rows: NDArray[np.bool_] | None = None  # backed: rows to keep of every block read
    columns: NDArray[np.intp] | None = None  # backed: the columns tested, if not all
    backed: bool = False
    lazy: bool = False  # a Dask array, tested as Dask tasks
    words: Words = API_WORDS  # how warnings about the run name the settings
    nnz: int = 0  # stored values (dense: all values), of the matrix as stored
    named: str = ""  # how errors about its structure name it (with its file); default `what`
    pending: Checks | None = None  # a CSR file's values, checked as the source reads them (before any test)

    def __post_init__(self) -> None:
        self.named = self.named or self.what

    @property
    def values_per_gene(self) -> float:
        """Stored values of a gene, on average (dense: every cell's)."""
        if self.kind == "dense":
            return float(self.shape[0])
        return max(1.0, self.nnz / max(1, int(self.x.shape[1]) if self.backed else self.shape[1]))


def is_backed_sparse(x: Any) -> bool:
    """An anndata sparse dataset (CSR or CSC on disk), which reads slices into scipy matrices."""
    return not sp.issparse(x) and getattr(x, "format", None) in ("csr", "csc") and hasattr(x, "to_memory")


def is_backed_dense(x: Any) -> bool:
    return type(x).__module__.split(".")[0] in ("h5py", "zarr")


def float_dtype(dtype: np.dtype[Any]) -> np.dtype[Any]:
    """The value type the tests take for `dtype`: float32 and float64 as they are, other types as the
    narrowest of the two that holds their values exactly."""
    if dtype.kind == "f" and dtype.itemsize in (4, 8):
        return dtype.newbyteorder("=")
    if dtype.kind in "biuf" and dtype.itemsize <= 2:
        return np.dtype(np.float32)
    if dtype.kind in "iu":
        return np.dtype(np.float64)
    raise TypeError(f"expression values must be numbers; got values of type {dtype}")


def with_test_dtypes(x: Any) -> Any:
    """Sparse `x` with float32/float64 native values and equal int32/int64 indices, copied if needed."""
    wanted = float_dtype(x.data.dtype)
    if x.data.dtype != wanted:
        x = x.astype(wanted)
    index = x.indices.dtype
    if not (index == x.indptr.dtype and index.isnative and index.str[1:] in ("i4", "i8")):
        x = x.copy()
        x.indices, x.indptr = x.indices.astype(np.int64), x.indptr.astype(np.int64)
    return x


@dataclass
class ValueSummary:
    minimum: float
    maximum: float
    whole_numbers: bool  # every sampled nonzero value is a whole number (and there were some)
    nonzero: int = 0  # nonzero values (NaN counts) among those summarised


def extremes(values: NDArray[Any]) -> tuple[float, float, int]:
    """(minimum, maximum, number of nonzero values) of an array, the extremes NaN when a value is NaN: in
    one pass of the engine for float arrays, which all prepared matrices hold."""
    if values.dtype in (np.float32, np.float64) and values.dtype.isnative and values.ndim in (1, 2):
        return _kernels.value_summary(values)
    return float(np.min(values)), float(np.max(values)), int(np.count_nonzero(values))


def summarise(blocks: Iterable[tuple[NDArray[Any], NDArray[Any]]], implicit_zeros: bool) -> ValueSummary:
    """Minimum and maximum over blocks of (values, a sample of them); the whole-number test over the samples."""
    low, high = (0.0, 0.0) if implicit_zeros else (np.inf, -np.inf)
    nonzero = 0
    sampled = []
    for values, sample in blocks:
        if values.size:
            # NaN propagates through np.minimum (not Python's min), so a NaN anywhere shows.
            block_low, block_high, block_nonzero = extremes(values)
            low, high = float(np.minimum(low, block_low)), float(np.maximum(high, block_high))
            nonzero += block_nonzero
        sampled.append(sample[sample != 0])
    taken = np.concatenate(sampled) if sampled else np.empty(0)
    whole = bool(taken.size) and bool(np.all(taken == np.round(taken)))
    return ValueSummary(low, high, whole, nonzero)


def sampled_rows_step(shape: tuple[int, int]) -> int:
    """Every how many rows a dense matrix is sampled for the whole-number test: rows enough for about
    SAMPLE values."""
    n_rows, n_cols = shape
    return max(1, n_rows // max(1, -(-SAMPLE // max(1, n_cols))))


def summarise_matrix(x: Any, backed: bool) -> ValueSummary:
    n_values = x.shape[0] * x.shape[1]
    if backed and is_backed_dense(x):
        rows_per_block = max(1, BLOCK // max(1, x.shape[1]))
        every = sampled_rows_step(x.shape)  # sample whole rows, as in memory

        def read_rows() -> Iterator[tuple[NDArray[Any], NDArray[Any]]]:
            for lb in range(0, x.shape[0], rows_per_block):
                block = np.asarray(x[lb : lb + rows_per_block])
                yield block, block[(-lb) % every :: every].ravel()

        return summarise(read_rows(), False)
    if backed:
        data = x.group["data"]
        n = int(data.shape[0])
        step = max(1, n // SAMPLE)

        def read() -> Iterator[tuple[NDArray[Any], NDArray[Any]]]:
            for lb in range(0, n, BLOCK):
                block = np.asarray(data[lb : lb + BLOCK])
                yield block, block[(-lb) % step :: step]

        return summarise(read(), n < n_values)
    if sp.issparse(x):
        return summarise([(x.data, x.data[:: max(1, x.nnz // SAMPLE)])], x.nnz < n_values)
    rows = x[:: sampled_rows_step(x.shape)]  # whole rows: no copy of a Fortran-ordered matrix
    return summarise([(x, np.asarray(rows).ravel())], False)


def check_values(summary: ValueSummary, *, sparse: bool, checks: Checks, warn: bool | None = None) -> None:
    """Refuses values the tests cannot take, and warns about values that do not look log1p-transformed
    when the fold changes take them to be (`warn` overrides `checks.warn`)."""
    what, words = checks.what, checks.words
    if not (np.isfinite(summary.minimum) and np.isfinite(summary.maximum)):
        raise ValueError(
            f"{what} holds NaN or infinite values; replace them (e.g. by 0) or leave out the genes that have them"
        )
    if summary.minimum < 0:
        if not checks.allow_negative:
            raise ValueError(
                f"{what} has negative values (minimum {summary.minimum:.4g}), as scaled data "
                f"(sc.pp.scale) have; test the log-normalised values instead{checks.hint()}, or pass "
                f"{words.allow_negative} to test these values as they are"
            )
        if sparse:
            raise ValueError(
                f"{what} is sparse and has negative values: the sparse tests rank every stored value "
                f"above the zeros that are not stored, which misranks negative values; pass it "
                f"as a dense array (X.toarray())"
            )
    if checks.is_log1p and (checks.warn if warn is None else warn):
        reason = log1p_doubt(summary)
        if reason is None:
            return
        warn_input(
            f"{what} does not look log1p-transformed ({reason}), but the fold changes take expm1 of "
            f"the values. Test the log-normalised values{checks.hint()}, or pass {words.not_log1p} if the "
            f"values are on another scale{words.silence}"
        )


def log1p_doubt(summary: ValueSummary) -> str | None:
    """Why values summarised so do not look log1p-transformed, or None if they do."""
    if summary.whole_numbers:
        return "its values are whole numbers, as counts are"
    if summary.maximum > LOG1P_MAX:
        return f"its maximum {summary.maximum:.4g} is far beyond what log1p of normalised counts reaches"
    return None


def looks_log1p(x: Any) -> bool | None:
    """Whether a sample of the matrix's values looks log1p-transformed (no negative values either);
    None where that cannot be told cheaply (a Dask array, a matrix of another kind)."""
    try:
        if is_backed_sparse(x):
            sample = np.asarray(x.group["data"][:SAMPLE])
        elif is_backed_dense(x):
            sample = np.asarray(x[: max(1, SAMPLE // max(1, x.shape[1]))]).ravel()
        elif sp.issparse(x):
            sample = x.data[:: max(1, x.nnz // SAMPLE)]
        elif isinstance(x, np.ndarray) and x.ndim == 2:
            sample = np.asarray(x[:: max(1, x.size // SAMPLE // max(1, x.shape[1]))]).ravel()
        else:
            return None
        if sample.dtype.kind not in "biuf":
            return False
    except Exception:  # a damaged file or an odd array: no suggestion either way
        return None
    summary = summarise([(sample, sample)], implicit_zeros=False)
    return bool(summary.minimum >= 0) and log1p_doubt(summary) is None


def check_sparse(x: Any, named: str) -> None:
    """Refuses a CSR or CSC matrix whose pointers or indices are out of order or range: SciPy's own
    routines (slicing, conversion, summing duplicates) trust them."""
    try:
        # On a view of the arrays: scipy's check may recast a matrix's index arrays in its place.
        probe = type(x)((x.data, x.indices, x.indptr), shape=x.shape, copy=False)
        probe.check_format(full_check=True)
    except ValueError as problem:
        raise VeskInputError(f"{named} is not a valid sparse matrix: {' '.join(str(problem).split())}") from None


def checked_beside_summary(x: Any, named: str, threads: int) -> ValueSummary | None:
    """`check_sparse` of `x`; with two threads or more and values enough, on a thread of its own while
    this one summarises the stored values, which the tests take as they are (native float32 or
    float64, aligned): the summary then, else None. Both passes only read memory, without the
    interpreter lock (measured: 12.5 ms of checks at 200,000 x 2,000, 8 % stored, on one thread). A
    problem of the structure is the error, whatever the summary met."""
    values = x.data
    if threads < 2 or values.size < SIDE_BY_SIDE or values.dtype not in (np.float32, np.float64):
        check_sparse(x, named)
        return None
    if not (values.dtype.isnative and values.flags.aligned):
        check_sparse(x, named)
        return None
    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="vesk-check") as pool:
        structure = pool.submit(check_sparse, x, named)
        try:
            summary = summarise_matrix(x, backed=False)
        finally:
            structure.result()
    return summary


def prepare_matrix(
    x: Any,
    *,
    keep: NDArray[np.bool_] | None,
    checks: Checks,
    genes: NDArray[np.intp] | None = None,
    threads: int = 1,
) -> Matrix:
    """`x` (cells x genes, in memory or backed) checked, with what the sources need to read it; `keep`
    selects rows, `genes` columns (None: all); `threads` the run's, which may check a sparse matrix's
    structure and values side by side. A backed matrix stays on disk: its values are checked in blocks
    here, and read a block of genes at a time by the run."""
    what = checks.what
    if is_backed_sparse(x) or is_backed_dense(x):
        n_cells, n_genes = int(x.shape[0]), int(x.shape[1])
        if n_cells == 0 or n_genes == 0:
            raise ValueError(f"{what} has no {'cells' if n_cells == 0 else 'genes'} (shape {x.shape})")
        float_dtype(np.dtype(x.dtype))  # refuses values that are not numbers; blocks are cast as read
        kind: Kind = x.format if is_backed_sparse(x) else "dense"
        nnz = n_cells * n_genes
        if kind != "dense":
            stored = Stored(x, checks.named)
            stored.check_structure()  # before any value is read
            nnz = stored.nnz
        if keep is not None:
            n_cells = int(np.count_nonzero(keep))
        if genes is not None:
            n_genes = len(genes)
        shape = (n_cells, n_genes)
        matrix = Matrix(
            x, kind, shape, what, rows=keep, columns=genes, backed=True, words=checks.words, nnz=nnz, named=checks.named
        )
        if kind == "csr":
            # Read once, whole, before any test: its values are checked as that reading goes through them.
            matrix.pending = checks
            return matrix
        # The values of all genes are checked: the stored values of a few columns cannot be read alone.
        try:
            summary = summarise_matrix(x, backed=True)
        except Exception as failed:  # h5py and zarr raise many kinds for a damaged file
            raise VeskInputError(
                f"{checks.named}: its values cannot be read: {' '.join(str(failed).split())}"
            ) from None
        check_values(summary, sparse=kind != "dense", checks=checks)
        return matrix

    early: ValueSummary | None = None  # the values' summary, when made beside the structure's check
    if sp.issparse(x):
        if x.format not in ("csr", "csc"):
            x = x.tocsr()
        if keep is None and genes is None:  # the values summarised are the values tested
            early = checked_beside_summary(x, checks.named, threads)
        else:
            check_sparse(x, checks.named)
    else:
        if hasattr(x, "to_numpy"):  # a pandas DataFrame
            x = x.to_numpy()
        x = np.asarray(x)
        if x.ndim != 2:
            raise ValueError(f"{what} must be a 2-d matrix (cells x genes); it has shape {x.shape}")
    if x.shape[0] == 0 or x.shape[1] == 0:
        raise ValueError(f"{what} has no {'cells' if x.shape[0] == 0 else 'genes'} (shape {x.shape})")
    if keep is not None:
        x = x[keep]
    if genes is not None:
        x = x[:, genes]

    # The engine reads aligned arrays only: arrays at an odd offset in their buffer (read from a file or
    # a message) are copied, as are those of other types.
    if sp.issparse(x):
        x = with_test_dtypes(x)
        if not all(a.flags.aligned for a in (x.data, x.indices, x.indptr)):
            x = x.copy()
        canonical = bool(x.has_canonical_format)
        kind = x.format
        nnz = int(x.nnz)
    else:
        wanted = float_dtype(x.dtype)
        if x.dtype != wanted or not x.flags.aligned:
            x = x.astype(wanted)
        kind, canonical, nnz = "dense", True, int(x.size)

    summary = early if early is not None else summarise_matrix(x, backed=False)
    check_values(summary, sparse=kind != "dense", checks=checks)
    stored_zeros = kind != "dense" and summary.nonzero < nnz  # the summary counts a sparse matrix's stored values
    shape = (int(x.shape[0]), int(x.shape[1]))
    return Matrix(
        x,
        kind,
        shape,
        what,
        canonical=canonical,
        stored_zeros=stored_zeros,
        words=checks.words,
        nnz=nnz,
        named=checks.named,
    )
