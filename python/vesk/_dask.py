"""Dask arrays as the matrix: the chunk tests run as Dask tasks, one per block of genes, on whatever
scheduler is active (a `distributed.Client`, else Dask's threads), and only their results come back.

Every test of a gene needs all cells of that gene and nothing else, so the array is rechunked to
blocks of all cells x some genes (Dask moves the data; storage chunked by cells is cut across) and
each task runs the chunk test on its block as the in-memory run does on the same columns. The
results are therefore bit for bit the in-memory ones: every stored sparse block is checked as it is
read (before Dask's slicing touches an index), and each task's block is cast and made canonical by
the steps every source takes (`_matrix.with_test_dtypes`, the engine's CSC conversion,
`_canonical.made_canonical`), and the per-group sums behind the fold changes are summed over the same
values in the same order.

The group container goes to the workers once (scattered to a cluster, one graph node otherwise).
The values are checked where they are read, in the tasks, so that a matrix on disk is read once;
one block is checked before the run, which finds counts or scaled data at once, and the summary of
all blocks is checked before any result is laid out.

Nothing here imports Dask at import time: the package works without it.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from functools import partial
from typing import Any

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from ._canonical import Fixed, made_canonical
from ._errors import engine_refusals
from ._groups import GroupContainer, Grouping
from ._matrix import (
    SAMPLE,
    Checks,
    Matrix,
    ValueSummary,
    check_sparse,
    check_values,
    float_dtype,
    summarise,
    with_test_dtypes,
)
from ._options import RunOptions, TestOptions
from ._run import Outcome, Results, call_chunk_test, call_with_stats, group_stats_of, progress_bar
from ._sources import csc_copy
from ._stats import GroupStats, column_stats, indicator
from ._types import F64

TASKS_PER_THREAD = 4  # enough tasks for every thread to stay busy while the slowest finish
LOST_WORK_RETRIES = 2  # times the tasks lost with a worker are sent again
INDEX_BYTES = 4  # per stored value of a sparse block, beside the value itself (int32 indices)


def is_dask_array(x: object) -> bool:
    """Whether `x` is a Dask array. Without Dask imported nothing can be one, so none is imported."""
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(x, module.Array)


@dataclass(frozen=True)
class DaskInput:
    """A Dask array to test, rows already selected, with what the run needs to know about it."""

    array: Any  # dask.array.Array, blocks NumPy arrays or SciPy sparse matrices
    sparse: bool
    bytes_per_gene: float  # of one gene's column as a task holds it (estimated for sparse blocks)
    check: Callable[[ValueSummary], None]  # check_values with the settings of the call


class ShippedGroups:
    """The group container as the tasks receive it: where it is unpickled (on each worker, once),
    its arrays are copied if they arrived unaligned, as the chunk tests take only aligned arrays."""

    def __init__(self, container: GroupContainer) -> None:
        self.container = container

    def __reduce__(self) -> tuple[Callable[..., ShippedGroups], tuple[Any, ...]]:
        return ShippedGroups.arrived, tuple(self.container)

    @staticmethod
    def arrived(
        encoded_groups: NDArray[np.uintp],
        counts: NDArray[np.uintp],
        indices: NDArray[np.uintp],
        indptr: NDArray[np.uintp],
        encoded_ref_group: int,
    ) -> ShippedGroups:
        def aligned(a: NDArray[np.uintp]) -> NDArray[np.uintp]:
            return np.require(a, requirements=["A", "C"])

        return ShippedGroups(
            GroupContainer(
                aligned(encoded_groups), aligned(counts), aligned(indices), aligned(indptr), encoded_ref_group
            )
        )


@dataclass
class BlockValues:
    """What a task saw of its block's values: their extremes and a sample for the whole-number test."""

    extremes: NDArray[Any]  # [minimum, maximum]; 0 is among them where zeros are not stored
    sample: NDArray[Any]
    implicit_zeros: bool
    fixed: Fixed  # what making it canonical found


def block_kind(meta: Any, what: str) -> bool:
    """Whether blocks like `meta` are sparse; blocks of other types are refused."""
    if sp.issparse(meta):
        return True
    if isinstance(meta, np.ndarray):
        return False
    raise TypeError(
        f"{what} is a Dask array of {type_name(meta)} blocks; vesk tests "
        f"blocks that are NumPy arrays or SciPy sparse matrices (convert them with "
        f"X.map_blocks(...))"
    )


def as_tested(block: Any, sparse: bool, sample_size: int, what: str = "a block") -> tuple[Any, BlockValues]:
    """The block as the chunk tests take it, and what it holds; never changes `block` itself.

    The same steps as for a whole in-memory matrix: values cast to float32/float64, sparse blocks
    converted to CSC, duplicates summed and stored zeros dropped. A block that came over the
    network may lie at any byte offset, where the chunk tests take only aligned arrays: it is copied.
    """
    if not sparse:
        x = np.asarray(block)
        wanted = float_dtype(x.dtype)
        if x.dtype != wanted or not x.flags.aligned:
            x = x.astype(wanted)
        step = max(1, x.size // sample_size)
        # Samples are copies: a view would keep the whole block alive as long as the run keeps its values.
        values = BlockValues(np.array([np.min(x), np.max(x)]), x.reshape(-1)[::step].copy(), False, Fixed())
        return x, values
    if block.format not in ("csr", "csc"):
        block = block.tocsr()
    check_sparse(block, what)  # before SciPy or the engine reads an index
    x = with_test_dtypes(block)
    owned = False
    if not all(a.flags.aligned for a in (x.data, x.indices, x.indptr)):
        x, owned = x.copy(), True  # the engine reads aligned arrays only
    if x.format == "csr":  # tested as CSC, as in-memory CSR is: by the engine, which checks every index again
        x, owned = csc_copy(x, 1), True
    x, fixed = made_canonical(x, owned=owned)
    implicit = x.nnz < x.shape[0] * x.shape[1]
    extremes = np.array([np.min(x.data), np.max(x.data)]) if x.nnz else np.zeros(0)
    return x, BlockValues(extremes, x.data[:: max(1, x.nnz // sample_size)].copy(), implicit, fixed)


def type_name(x: Any) -> str:
    return f"{type(x).__module__}.{type(x).__name__}"


def checked_block(block: Any, what: str, meta_name: str) -> Any:
    """A block of the stored array, refused if it is not of the kind its meta (named `meta_name`) says,
    which Dask's slicing and rechunking take every block to be, or if it is sparse and its pointers or
    indices are out of order or range."""
    sparse = meta_name.startswith("scipy.sparse")
    if sp.issparse(block) != sparse:
        example = (
            "np.empty((0, 0), dtype=X.dtype)"
            if sp.issparse(block)
            else "scipy.sparse.csr_matrix((0, 0), dtype=X.dtype)"
        )
        raise TypeError(
            f"{what} is a Dask array whose meta says its blocks are {meta_name} but a block is {type_name(block)}; "
            f"give map_blocks (or from_array) the meta of the blocks it makes, e.g. meta={example}"
        )
    if sparse and block.format in ("csr", "csc"):
        check_sparse(block, what)
    return block


def check_known_shape(x: Any, what: str) -> None:
    """Refuses a Dask array whose chunk sizes, and so shape, are unknown, saying how to know them."""
    if any(math.isnan(size) for size in x.shape):
        raise ValueError(
            f"the chunk sizes of {what} (a Dask array) are unknown, as after indexing it by a Dask array of "
            f"booleans, and so is its shape {x.shape}; call {what}.compute_chunk_sizes() first"
        )


def prepare_dask(x: Any, *, keep: NDArray[np.bool_] | None, checks: Checks) -> Matrix:
    """A Dask array checked as far as its shape, type and one block tell, for `_run.run_tests`.

    The rows not in `keep` are left out lazily. The first block is read and its values checked
    now; the rest are checked as the tasks read them.
    """
    import dask

    what = checks.what
    if x.ndim != 2:
        raise ValueError(f"{what} must be a 2-d matrix (cells x genes); it has shape {x.shape}")
    check_known_shape(x, what)
    if x.shape[0] == 0 or x.shape[1] == 0:
        raise ValueError(f"{what} has no {'cells' if x.shape[0] == 0 else 'genes'} (shape {x.shape})")
    sparse = block_kind(x._meta, what)
    dtype = float_dtype(np.dtype(x.dtype))  # refuses values that are not numbers
    # Every stored block is checked as it is read, before Dask's slicing and rechunking touch it: that
    # it is of the kind the meta says (they join blocks by the meta's kind), and a sparse block's
    # indices (SciPy's routines trust them).
    x = x.map_blocks(checked_block, what=checks.named, meta_name=type_name(x._meta), meta=x._meta, dtype=x.dtype)
    if keep is not None:
        x = x[keep]
    check = partial(check_values, sparse=sparse, checks=checks)
    (first,) = dask.compute(x.blocks[0, 0])
    first, values = as_tested(first, sparse, SAMPLE, checks.named)
    check(summary_of([values]), warn=False)  # errors now; warnings once every block is seen
    if sparse:
        density = first.nnz / max(1, first.shape[0] * first.shape[1])
        bytes_per_gene = max(1.0, density * x.shape[0]) * (dtype.itemsize + INDEX_BYTES)
    else:
        bytes_per_gene = float(x.shape[0] * dtype.itemsize)
    return Matrix(
        DaskInput(x, sparse, bytes_per_gene, check),
        "csc" if sparse else "dense",
        (int(x.shape[0]), int(x.shape[1])),
        what,
        lazy=True,
        words=checks.words,
        named=checks.named,
    )


def lost_work(problem: BaseException) -> bool:
    """Whether a task failed because the cluster lost a worker or what one held (rather than in the
    task's own code): cancelled with its inputs or result, killed with its worker, or cut off."""
    from concurrent.futures import CancelledError

    from distributed.scheduler import KilledWorker

    return isinstance(problem, (CancelledError, KilledWorker)) or type(problem).__name__ == "CommClosedError"


def on_cluster(
    client: Any,
    shipped: ShippedGroups,
    tasks_of: Callable[[Any, Sequence[int]], list[Any]],
    n_tasks: int,
    take: Callable[[int, Any], None],
    advance: Callable[[int], None],
) -> None:
    """The tasks on a `distributed.Client`, each result handed to `take` as it arrives.

    The group container is sent to every worker, so that losing one loses no copy that the others
    need. Tasks lost with a worker (or with every copy of the container) are sent again, with the
    container, up to LOST_WORK_RETRIES times; then the run fails naming the workers lost. A failed
    task or an interrupt cancels what has not finished.
    """
    from distributed import as_completed

    started_with = set(client.scheduler_info()["workers"])
    pending = list(range(n_tasks))
    for _ in range(LOST_WORK_RETRIES + 1):
        groups = client.scatter(shipped, broadcast=True, hash=False)
        futures = client.compute(tasks_of(groups, pending))
        index = {future.key: i for future, i in zip(futures, pending)}
        lost = []
        try:
            for future in as_completed(futures):
                i = index[future.key]
                try:
                    done = future.result()
                except Exception as problem:  # the task's own errors pass; lost work is sent again
                    if not lost_work(problem):
                        raise
                    lost.append(i)
                    continue
                take(i, done)
                advance(i)
        except BaseException:
            client.cancel(futures)  # after a failed task or an interrupt, the cluster stops too
            raise
        if not lost:
            return
        pending = sorted(lost)
    gone = sorted(started_with - set(client.scheduler_info()["workers"]))
    raise RuntimeError(
        f"the Dask cluster lost work {LOST_WORK_RETRIES + 1} times in a row ({len(pending)} of {n_tasks} "
        f"tasks); workers lost: {', '.join(gone) if gone else 'none now missing (restarted)'}. Check the "
        f"workers' memory limits and logs, then run again"
    )


def summary_of(blocks: Iterable[BlockValues]) -> ValueSummary:
    """The blocks' values summarised as `_matrix.summarise` summarises a whole matrix's."""
    blocks = list(blocks)
    implicit = any(block.implicit_zeros for block in blocks)
    return summarise([(block.extremes, block.sample) for block in blocks], implicit)


def task_widths(widths: Sequence[int], width: int) -> tuple[int, ...]:
    """Genes per task: at most `width`, cut where the array's own gene chunks end where it can, so
    that a stored chunk is split between as few tasks as possible."""
    tasks: list[int] = []
    current = 0
    for size in widths:
        pieces = [width] * (size // width) + ([size % width] if size % width else [])
        for piece in pieces:
            if current + piece > width:
                tasks.append(current)
                current = 0
            current += piece
    tasks.append(current)
    return tuple(tasks)


def active_client() -> Any | None:
    """The `distributed.Client` that Dask computes on, if one is active."""
    if "distributed" not in sys.modules:
        return None
    import dask
    from distributed import default_client

    try:
        client = default_client()
    except ValueError:
        return None
    # A scheduler chosen for this context (e.g. dask.config.set(scheduler="threads")) takes precedence.
    scheduler = dask.config.get("scheduler", None)
    return client if scheduler in (None, "dask.distributed", "distributed") else None


def genes_per_task(source: DaskInput, n_genes: int, threads: int, chunk_size: int | None) -> int:
    """Genes per task: as asked, else blocks of about Dask's `array.chunk-size` (what a task holds,
    besides its copy for the test), but at least a few tasks per thread."""
    if chunk_size is not None:
        return min(chunk_size, n_genes)
    import dask
    from dask.utils import parse_bytes

    limit = parse_bytes(dask.config.get("array.chunk-size"))
    width = max(1, int(limit // source.bytes_per_gene))
    return max(1, min(width, math.ceil(n_genes / (TASKS_PER_THREAD * threads)), n_genes))


def test_block(
    block: Any,
    groups: ShippedGroups,
    sparse: bool,
    test: TestOptions,
    stats: bool,
    n_codes: int,
    expm1_scale: float | None,
    sample_size: int,
    what: str = "the matrix",
) -> tuple[tuple[F64, F64, F64, F64] | None, GroupStats | None, BlockValues]:
    """One task: the chunk test over every column of `block` (all cells x some genes), and the
    per-group statistics of those columns if asked (those alone, with sums of squares, for a method
    that ranks nothing). An abort of the engine is the package's error
    here, in the task: it reaches the caller as any error of a task does."""
    with engine_refusals(what):
        grpc = groups.container
        x, values = as_tested(block, sparse, sample_size, what)
        kind = "csc" if sparse else "dense"
        width = x.shape[1]
        if test.method != "wilcoxon":  # the group statistics alone
            members = indicator(grpc.encoded_groups, n_codes) if expm1_scale is not None and kind == "dense" else None
            return None, group_stats_of(x, kind, 0, width, grpc, n_codes, expm1_scale, members), values
        if stats and expm1_scale is None:
            result, gathered = call_with_stats(x, kind, 0, width, grpc, test)
            return result, gathered, values
        result = call_chunk_test(x, kind, 0, width, grpc, test)
        part = None
        if stats:
            codes = grpc.encoded_groups
            members = indicator(codes, n_codes) if kind == "dense" else None
            part = column_stats(x, kind, 0, width, codes, n_codes, members, expm1_scale)
        return result, part, values


def run_dask(
    matrix: Matrix,
    grouping: Grouping,
    test: TestOptions,
    run: RunOptions,
    *,
    stats: bool,
    expm1_scale: float | None,
    warn: bool,
) -> Outcome:
    """`_run.run_tests` for a Dask array: the chunk tests over all genes as Dask tasks.

    On a `distributed.Client` the tasks run on its workers, and an interrupt or a failed task
    cancels those not finished; otherwise on Dask's scheduler of the moment, with `run.n_jobs`
    threads for the threaded one.
    """
    import dask

    source: DaskInput = matrix.x
    n_genes, n_codes = matrix.shape[1], grouping.n_codes
    client = active_client()
    threads = sum(client.nthreads().values()) if client is not None else run.n_jobs
    width = genes_per_task(source, n_genes, threads, run.chunk_size)
    widths = task_widths(source.array.chunks[1], width)
    # Dask's shuffle-based rechunk (chosen on a cluster for large moves; it spills to disk) handles
    # NumPy blocks only, and needs the cluster to run on: otherwise the task-based one.
    method = "tasks" if source.sparse or client is None else None
    blocks = source.array.rechunk({0: -1, 1: widths}, method=method).to_delayed().ravel()
    sample_size = max(1, SAMPLE // len(blocks))
    shipped = ShippedGroups(grouping.container)
    task = dask.delayed(test_block, pure=True)

    def tasks_of(groups: Any, which: Sequence[int]) -> list[Any]:
        return [
            task(blocks[i], groups, source.sparse, test, stats, n_codes, expm1_scale, sample_size, matrix.named)
            for i in which
        ]

    bounds = np.concatenate([[0], np.cumsum(widths)])

    ranks = test.method == "wilcoxon"
    stats = stats or not ranks
    empty = GroupStats.empty(n_codes, n_genes, expm1_scale is not None, squares=not ranks)
    results = Results(n_codes, n_genes, empty if stats else None)
    seen: list[BlockValues] = []
    bar = progress_bar(n_genes, run)

    def take(i: int, done: tuple[tuple[F64, F64, F64, F64] | None, GroupStats | None, BlockValues]) -> None:
        result, part, values = done
        results.put(int(bounds[i]), int(bounds[i + 1]), result, part)
        seen.append(values)

    try:
        if client is not None:
            on_cluster(client, shipped, tasks_of, len(blocks), take, lambda i: bar.update(widths[i]))
        else:
            from dask.callbacks import Callback

            # One node of the graph that every task reads.
            tasks = tasks_of(dask.delayed(shipped, traverse=False), range(len(blocks)))
            widths_of = {t.key: int(w) for t, w in zip(tasks, widths)}

            def advance(key: Any, *_: Any) -> None:
                if key in widths_of:
                    bar.update(widths_of[key])

            # Dask's local schedulers keep every result until the end; the bar moves as tasks finish.
            with Callback(posttask=advance):
                computed = dask.compute(*tasks, num_workers=run.n_jobs)
            bar.update(n_genes - bar.n)
            for i, done in enumerate(computed):
                take(i, done)
    except KeyboardInterrupt:
        raise KeyboardInterrupt from None  # the schedulers' frames say nothing to the user
    finally:
        bar.close()

    source.check(summary_of(seen))
    if warn:
        fixed = Fixed()
        for values in seen:
            fixed.add(values.fixed)
        fixed.warn(matrix.what, matrix.words.silence)
    return results.outcome(f"{matrix.kind} (dask)", width, test.method)
