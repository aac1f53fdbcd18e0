"""Running the chunk tests over every gene: the layout to test, chunks on a thread pool, a progress
bar, and a prompt stop on Ctrl-C or on any failure.

The chunk tests release the interpreter lock, so threads run them in parallel. Each chunk is a
fraction of a second of work: an interrupt waits only for the chunks already running, and chunks
not started are cancelled.
"""

from __future__ import annotations

import importlib.util
import math
import sys
from collections.abc import Callable
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass
from typing import Any

import numpy as np
from tqdm import tqdm

import vesk_backend as vb

from . import _kernels
from ._budget import Budget
from ._errors import engine_refusals
from ._groups import Grouping
from ._options import RunOptions, TestOptions
from ._sources import Panel, RowStats, Source
from ._stats import GroupStats, column_stats, indicator
from ._types import F64

ChunkTest = Callable[..., tuple[F64, F64, F64, F64]]

CHUNK_TESTS: dict[tuple[str, bool], ChunkTest] = {
    ("dense", True): vb.dense_ovr_over_contiguous_col_chunk_vesk,
    ("dense", False): vb.dense_ovo_over_contiguous_col_chunk_vesk,
    ("csr", True): vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
    ("csr", False): vb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
    ("csc", True): vb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
    ("csc", False): vb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
}

# The same tests with the group statistics of their chunk: (p, U, z, fold changes, sums, nonzero).
WITH_STATS: dict[tuple[str, bool], Callable[..., tuple[F64, F64, F64, F64, F64, F64]]] = {
    ("dense", True): _kernels.dense_ovr_with_stats,
    ("dense", False): _kernels.dense_ovo_with_stats,
    ("csr", True): _kernels.csr_ovr_with_stats,
    ("csr", False): _kernels.csr_ovo_with_stats,
    ("csc", True): _kernels.csc_ovr_with_stats,
    ("csc", False): _kernels.csc_ovo_with_stats,
}

# The group statistics alone, for the tests that need nothing else: (sums, sums of squares, nonzero).
GROUP_STATS: dict[str, Callable[..., tuple[F64, F64, F64]]] = {
    "dense": _kernels.dense_group_stats,
    "csr": _kernels.csr_group_stats,
    "csc": _kernels.csc_group_stats,
}

# Values per chunk when the size is chosen: tens of milliseconds of work, so that an interrupt and
# the progress bar are never held up, while the per-call overhead stays negligible.
CHUNK_VALUES = 2_000_000
# Every CSR chunk walks all rows to find its columns, which a wider chunk shares out.
CSR_MIN_CHUNK = 256
MAX_CHUNK = 4096
# Working memory of a chunk test per value of its chunk, at the most (measured: 9 to 22 bytes, a CSR
# chunk's column copy and every test's sort items).
WORKING_BYTES = 24
# A bar only for runs that last: shown after this many seconds.
PROGRESS_DELAY = 1.0
POLL = 0.1  # seconds between checks for an interrupt while chunks run


@dataclass
class Outcome:
    """Every coded group's results, each (codes x genes); `stats` only when asked for (always, with
    sums of squares, for the methods that test the group statistics). A method that ranks nothing
    leaves U NaN here, and its scores and p-values to `_methods.scored`. The fold changes are the
    pipeline's, from `stats` (the chunk tests' own are not kept)."""

    pvals: F64
    U: F64
    z: F64  # the scores: z-scores of the rank sums, or t
    stats: GroupStats | None
    layout: str  # what was tested: "csc", "csr", "dense", or "csc (converted from csr)"
    chunk_size: int
    method: str = "wilcoxon"
    neg_log10_p: F64 | None = None  # -log10 of pvals where the method gives it (else from z, normal tails)


def chunk_size_for(kind: str, n_genes: int, values_per_gene: float, n_jobs: int, budget: Budget) -> int:
    """Genes per chunk: a fraction of a second of work, at least four chunks per thread where there are
    genes enough, and the working memory of the chunks running at once within the budget's share."""
    size = int(CHUNK_VALUES / values_per_gene)
    size = min(size, math.ceil(n_genes / (4 * n_jobs)))
    if kind == "csr":
        size = max(size, CSR_MIN_CHUNK)
    size = min(size, int(budget.chunks / n_jobs / (values_per_gene * WORKING_BYTES)))
    return max(1, min(size, MAX_CHUNK, n_genes))


def in_notebook() -> bool:
    """Whether this runs in a Jupyter kernel, whose standard error is not a terminal but shows a bar."""
    ipython = sys.modules.get("IPython")
    get_ipython = getattr(ipython, "get_ipython", None)
    shell = get_ipython() if callable(get_ipython) else None
    return shell is not None and "IPKernelApp" in getattr(shell, "config", {})


def show_progress(asked: bool | None) -> bool:
    if asked is not None:
        return asked
    return bool(getattr(sys.stderr, "isatty", lambda: False)()) or in_notebook()


def call_chunk_test(
    x: Any, kind: str, first: int, last: int, grpc: Any, test: TestOptions
) -> tuple[F64, F64, F64, F64]:
    """The chunk test of `kind` (one-vs-rest or against grpc's reference) over columns [first, last)."""
    return CHUNK_TESTS[kind, grpc.encoded_ref_group < 0](
        x, first, last, grpc, test.is_log1p, test.use_continuity, test.tie_correct, test.exp_post_agg, test.alternative
    )


def call_group_stats(x: Any, kind: str, first: int, last: int, grpc: Any) -> GroupStats:
    """The group sums, sums of squares and nonzero counts of columns [first, last)."""
    sums, squares, nonzero = GROUP_STATS[kind](x, first, last, grpc)
    return GroupStats(sums, nonzero, None, squares)


def call_with_stats(
    x: Any, kind: str, first: int, last: int, grpc: Any, test: TestOptions
) -> tuple[tuple[F64, F64, F64, F64], GroupStats]:
    """As call_chunk_test, with the group sums and nonzero counts of the chunk from the same call."""
    p, u, z, fold_changes, sums, nonzero = WITH_STATS[kind, grpc.encoded_ref_group < 0](
        x, first, last, grpc, test.is_log1p, test.use_continuity, test.tie_correct, test.exp_post_agg, test.alternative
    )
    return (p, u, z, fold_changes), GroupStats(sums, nonzero, None)


def progress_bar(n_genes: int, run: RunOptions) -> Any:
    """The run's progress bar: a widget in a notebook where ipywidgets is installed, else text on
    standard error (without the warning tqdm's widget gives when ipywidgets is missing)."""
    if in_notebook() and importlib.util.find_spec("ipywidgets") is not None:
        from tqdm.auto import tqdm as bar
    else:
        bar = tqdm
    return bar(
        total=n_genes,
        unit="genes",
        desc="vesk",
        disable=not show_progress(run.progress),
        delay=0 if run.progress else PROGRESS_DELAY,
        file=sys.stderr,
        leave=False,
    )


class Results:
    """Every gene's results as its chunk (or Dask task) comes back, placed in the gene's columns."""

    def __init__(self, n_codes: int, n_genes: int, stats: GroupStats | None) -> None:
        self.out = np.full((3, n_codes, n_genes), np.nan)  # p-values, U, z
        self.stats = stats

    def put(self, lb: int, ub: int, result: tuple[F64, F64, F64, F64] | None, part: GroupStats | None) -> None:
        if result is not None:
            for k in range(3):
                self.out[k, :, lb:ub] = result[k]
        if part is not None and self.stats is not None:
            self.stats.put(lb, ub, part)

    def outcome(self, layout: str, chunk_size: int, method: str) -> Outcome:
        out = self.out
        return Outcome(out[0], out[1], out[2], self.stats, layout, chunk_size, method)


def run_tests(
    source: Source,
    grouping: Grouping,
    test: TestOptions,
    run: RunOptions,
    *,
    stats: bool = False,
    expm1_scale: float | None = None,
) -> Outcome:
    """The chunk tests over all genes of `source`, a panel at a time, each panel's chunks on a thread
    pool while the next panel is read; with `stats`, also the per-group statistics (with sums of
    expm1(expm1_scale * value) if a scale is given). A method that ranks nothing (the t-tests) gathers
    the group statistics alone, with their sums of squares."""
    matrix, kind = source.matrix, source.kind
    n_genes = matrix.shape[1]
    grpc = grouping.container
    codes, n_codes = grpc.encoded_groups, grouping.n_codes
    ranks = test.method == "wilcoxon"
    size = run.chunk_size or chunk_size_for(kind, n_genes, matrix.values_per_gene, run.n_jobs, run.budget)
    if not ranks and kind == "csr" and not run.chunk_size:
        # The group statistics of CSR walk every row once per chunk: a chunk per thread.
        size = max(1, math.ceil(n_genes / run.n_jobs))
    stats = stats or not ranks
    # The engine gathers the sums and nonzero counts while it tests; sums of expm1 values come from
    # NumPy's expm1, in a pass of their own (over the chunk's columns, or the rows as they are read).
    fused = stats and (expm1_scale is None or not ranks)
    per_chunk_stats = stats and not fused and not source.by_rows
    members = indicator(codes, n_codes) if per_chunk_stats and kind == "dense" else None
    rows = None
    if stats and not fused and source.by_rows:
        rows = RowStats(codes, GroupStats.empty(n_codes, n_genes, expm1_scale is not None), expm1_scale)
    results = Results(
        n_codes,
        n_genes,
        GroupStats.empty(n_codes, n_genes, expm1_scale is not None, squares=not ranks)
        if fused or per_chunk_stats
        else None,
    )
    members_of_expm1 = indicator(codes, n_codes) if not ranks and expm1_scale is not None and kind == "dense" else None

    def work(panel: Panel, lb: int, ub: int) -> tuple[tuple[F64, F64, F64, F64] | None, GroupStats | None]:
        first, last = panel.first + lb - panel.lb, panel.first + ub - panel.lb
        if not ranks:
            return None, group_stats_of(panel.x, kind, first, last, grpc, n_codes, expm1_scale, members_of_expm1)
        if fused:
            return call_with_stats(panel.x, kind, first, last, grpc, test)
        result = call_chunk_test(panel.x, kind, first, last, grpc, test)
        if not per_chunk_stats:
            return result, None
        return result, column_stats(panel.x, kind, first, last, codes, n_codes, members, expm1_scale)

    bar = progress_bar(n_genes, run)
    pool = ThreadPoolExecutor(max_workers=max(1, min(run.n_jobs, math.ceil(n_genes / size))), thread_name_prefix="vesk")

    def finish(futures: dict[Future[Any], tuple[int, int]]) -> None:
        pending = set(futures)
        while pending:
            # A timed wait keeps the main thread where Ctrl-C can reach it.
            done, pending = wait(pending, timeout=POLL, return_when=FIRST_COMPLETED)
            for future in done:
                lb, ub = futures[future]
                results.put(lb, ub, *future.result())
                bar.update(ub - lb)

    panels = source.panels(rows)
    try:
        running: dict[Future[Any], tuple[int, int]] = {}
        with engine_refusals(matrix.named):
            while True:
                # Reading the next panel overlaps the tests of this one; a file's reading shows on the bar.
                if source.reads:
                    bar.set_postfix_str("reading", refresh=False)
                panel = next(panels, None)
                if source.reads:
                    bar.set_postfix_str("testing", refresh=False)
                finish(running)
                if panel is None:
                    break
                bounds = [(lb, min(lb + size, panel.ub)) for lb in range(panel.lb, panel.ub, size)]
                running = {pool.submit(work, panel, lb, ub): (lb, ub) for lb, ub in bounds}
    except KeyboardInterrupt:
        raise KeyboardInterrupt from None  # the frames of the pool's wait say nothing to the user
    finally:
        # On an interrupt or a failed chunk: drop the chunks not started, wait for the running ones,
        # then let the source free what it holds (a CSR file's spilled pieces).
        pool.shutdown(wait=True, cancel_futures=True)
        panels.close()
        bar.close()
    if rows is not None:
        results.stats = rows.total
    return results.outcome(source.layout, size, test.method)


def group_stats_of(
    x: Any, kind: str, first: int, last: int, grpc: Any, n_codes: int, expm1_scale: float | None, members: Any
) -> GroupStats:
    """The group statistics of columns [first, last) with their sums of squares, and the sums of
    expm1(expm1_scale * value) if a scale is given (a NumPy pass of their own; `members` is the
    indicator of the codes, for dense input)."""
    part = call_group_stats(x, kind, first, last, grpc)
    if expm1_scale is not None:
        codes = grpc.encoded_groups
        if kind == "csr":  # cut out in column form, as the engine does
            x, kind, first, last = x[:, first:last].tocsc(), "csc", 0, last - first
        part.expm1_sums = column_stats(x, kind, first, last, codes, n_codes, members, expm1_scale).expm1_sums
    return part
