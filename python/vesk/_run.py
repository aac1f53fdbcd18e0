"""Running the chunk tests over every gene: the layout to test, chunks on a thread pool, a progress
bar, and a prompt stop on Ctrl-C or on any failure.

The chunk tests release the interpreter lock, so threads run them in parallel. Each chunk is a
fraction of a second of work: an interrupt waits only for the chunks already running, and chunks
not started are cancelled.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray
from tqdm import tqdm

import vesk_backend as vb

from ._groups import Grouping
from ._matrix import Matrix
from ._options import RunOptions, TestOptions
from ._stats import GroupStats, column_stats, csr_stats, indicator
from ._warnings import warn_input

F64 = NDArray[np.float64]
ChunkTest = Callable[..., tuple[F64, F64, F64, F64]]

CHUNK_TESTS: dict[tuple[str, bool], ChunkTest] = {
    ("dense", True): vb.dense_ovr_over_contiguous_col_chunk_vesk,
    ("dense", False): vb.dense_ovo_over_contiguous_col_chunk_vesk,
    ("csr", True): vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
    ("csr", False): vb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
    ("csc", True): vb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
    ("csc", False): vb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
}

# Values per chunk when the size is chosen: tens of milliseconds of work, so that an interrupt and
# the progress bar are never held up, while the per-call overhead stays negligible.
CHUNK_VALUES = 2_000_000
# Every CSR chunk walks all rows to find its columns, which a wider chunk shares out.
CSR_MIN_CHUNK = 256
MAX_CHUNK = 4096
# A bar only for runs that last: shown after this many seconds.
PROGRESS_DELAY = 1.0
POLL = 0.1  # seconds between checks for an interrupt while chunks run


@dataclass
class Outcome:
    """Every coded group's results, each (codes x genes); `stats` only when asked for."""

    pvals: F64
    U: F64
    z: F64
    fold_changes: F64  # ratios of the means (plus 1e-9), as the chunk tests define them
    stats: GroupStats | None
    layout: str  # what was tested: "csc", "csr", "dense", or "csc (converted from csr)"
    chunk_size: int


def csc_copy_bytes(x: Any) -> int:
    """Memory of `x` (CSR) converted to CSC: values, row indices, column offsets."""
    index = max(x.indices.dtype.itemsize, 8 if x.nnz > np.iinfo(np.int32).max else 4)
    return int(x.nnz * (x.data.dtype.itemsize + index) + (x.shape[1] + 1) * index)


def choose_layout(matrix: Matrix, budget: int, warn: bool) -> tuple[Any, str, str]:
    """(matrix, kind, layout) to test.

    CSR becomes CSC once when the copy fits the budget: CSC one-vs-rest tests cut a chunk for free where
    CSR ones walk every row, which pays for the copy many times over; CSC one-vs-reference tests read
    each stored value's group through its row where CSR ones cut every listed row, which pays for it
    too (5-15 % faster with the conversion counted, 20,000 and 200,000 cells, 1 and 2 threads). Sparse
    input that is not canonical is made canonical (indices sorted, duplicates summed) on a copy, the
    CSC one if there is one, and explicitly stored zeros are dropped (the sparse tests rank them above
    the implicit ones): the user's matrix is never changed.
    """
    x, kind, layout = matrix.x, matrix.kind, str(matrix.kind)
    if kind == "csr" and csc_copy_bytes(x) <= budget:
        x, kind, layout = x.tocsc(), "csc", "csc (converted from csr)"  # rows come out sorted
        owned = True
    else:
        owned = False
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
    return x, kind, layout


def chunk_size_for(kind: str, shape: tuple[int, int], nnz: int, n_jobs: int) -> int:
    n_cells, n_genes = shape
    per_gene = n_cells if kind == "dense" else max(1.0, nnz / n_genes)
    size = int(CHUNK_VALUES / per_gene)
    size = min(size, math.ceil(n_genes / (4 * n_jobs)))  # at least four chunks per thread when it can
    if kind == "csr":
        size = max(size, CSR_MIN_CHUNK)
    return max(1, min(size, MAX_CHUNK, n_genes))


def show_progress(asked: bool | None) -> bool:
    if asked is not None:
        return asked
    return bool(getattr(sys.stderr, "isatty", lambda: False)())


def run_tests(
    matrix: Matrix,
    grouping: Grouping,
    test: TestOptions,
    run: RunOptions,
    *,
    stats: bool = False,
    expm1_scale: float | None = None,
    warn: bool = True,
) -> Outcome:
    """The chunk tests over all genes of `matrix`; with `stats`, also the per-group statistics (with
    sums of expm1(expm1_scale * value) if a scale is given)."""
    if matrix.lazy:
        from ._dask import run_dask  # Dask only for Dask arrays; _dask imports this module

        return run_dask(matrix, grouping, test, run, stats=stats, expm1_scale=expm1_scale, warn=warn)
    if matrix.backed:
        x, kind, layout = matrix.x, "csc", "csc (read from disk)"
    else:
        x, kind, layout = choose_layout(matrix, run.memory_budget, warn)
    n_genes = matrix.shape[1]
    grpc = grouping.container
    codes, n_codes = grpc.encoded_groups, grouping.n_codes
    chunk_test = CHUNK_TESTS[kind, grouping.reference < 0]
    size = run.chunk_size or chunk_size_for(kind, matrix.shape, matrix.nnz, run.n_jobs)
    bounds = [(lb, min(lb + size, n_genes)) for lb in range(0, n_genes, size)]
    members = indicator(codes, n_codes) if stats and kind == "dense" else None
    per_chunk_stats = stats and kind != "csr"
    group_stats = GroupStats.empty(n_codes, n_genes, expm1_scale is not None) if per_chunk_stats else None

    def work(lb: int, ub: int) -> tuple[tuple[F64, F64, F64, F64], GroupStats | None]:
        chunk, first, last = (matrix.read_columns(lb, ub), 0, ub - lb) if matrix.backed else (x, lb, ub)
        result = chunk_test(
            chunk,
            first,
            last,
            grpc,
            test.is_log1p,
            test.use_continuity,
            test.tie_correct,
            test.exp_post_agg,
            test.alternative,
        )
        if not per_chunk_stats:
            return result, None
        return result, column_stats(chunk, kind, first, last, codes, n_codes, members, expm1_scale)

    out = np.empty((4, n_codes, n_genes))
    bar = tqdm(
        total=n_genes,
        unit="genes",
        desc="vesk",
        disable=not show_progress(run.progress),
        delay=0 if run.progress else PROGRESS_DELAY,
        file=sys.stderr,
        leave=False,
    )
    pool = ThreadPoolExecutor(max_workers=min(run.n_jobs, len(bounds)), thread_name_prefix="vesk")
    try:
        futures = {pool.submit(work, lb, ub): (lb, ub) for lb, ub in bounds}
        if stats and kind == "csr":
            # CSR columns are costly to cut, so its statistics come from one pass over blocks of rows,
            # made here while the chunk tests run on the pool.
            group_stats = csr_stats(x, codes, n_codes, expm1_scale)
        pending = set(futures)
        while pending:
            # A timed wait keeps the main thread where Ctrl-C can reach it.
            done, pending = wait(pending, timeout=POLL, return_when=FIRST_COMPLETED)
            for future in done:
                lb, ub = futures[future]
                result, part = future.result()
                for k in range(4):
                    out[k, :, lb:ub] = result[k]
                if part is not None and group_stats is not None:
                    group_stats.put(lb, ub, part)
                bar.update(ub - lb)
    except KeyboardInterrupt:
        raise KeyboardInterrupt from None  # the frames of the pool's wait say nothing to the user
    finally:
        # On an interrupt or a failed chunk: drop the chunks not started, wait for the running ones.
        pool.shutdown(wait=True, cancel_futures=True)
        bar.close()
    return Outcome(out[0], out[1], out[2], out[3], group_stats, layout, size)
