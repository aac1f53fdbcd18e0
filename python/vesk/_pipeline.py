"""One marker-gene run, shared by `vesk.rank_genes_groups` and the command line: the settings checked
once, then selection and grouping (all that can be checked without reading the values), the matrix,
the tests, and the layout of the results. Front ends add only their own words and outputs."""

from __future__ import annotations

import math
import time
from collections.abc import Sequence
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
import pandas as pd
from anndata import AnnData
from numpy.typing import NDArray

from ._anndata import Selection, check_adata, log1p_base, obs_labels, select_matrix
from ._errors import engine_refusals
from ._groups import Grouping, encode_groups
from ._log import log_run
from ._matrix import Checks, Matrix, prepare_matrix
from ._methods import METHODS, scored
from ._options import RunOptions, TestOptions, check_bool, check_corr_method, check_method, check_n_genes
from ._results import Layout, fold_changes_from_sums, scanpy_uns, tidy_frame
from ._run import Outcome, run_tests
from ._sources import open_source
from ._types import F64
from ._version import package_version
from ._words import API_WORDS, CorrMethod, Words

DEFAULT_KEY = "rank_genes_groups"


@dataclass(frozen=True)
class Settings:
    """Everything a marker-gene run is asked to do, checked once."""

    groupby: str
    groups: Sequence[Any] | str | None  # "all" (or None), or the names of the groups to test
    reference: str  # "rest" or a group's name
    layer: str | None
    use_raw: bool | None
    mask_var: Any  # None, a boolean mask over the genes, or the name of a boolean var column
    test: TestOptions
    run: RunOptions
    layout: Layout
    pts: bool
    allow_negative: bool
    warn: bool
    key_added: str

    @classmethod
    def checked(
        cls,
        *,
        groupby: object,
        groups: Any = "all",
        reference: object = "rest",
        layer: Any = None,
        use_raw: object = None,
        mask_var: Any = None,
        method: object = "wilcoxon",
        n_genes: object = None,
        corr_method: object = "benjamini-hochberg",
        rankby_abs: object = False,
        tie_correct: object = True,
        use_continuity: object = False,
        exp_post_agg: object = True,
        alternative: object = "two-sided",
        is_log1p: object = True,
        pts: object = False,
        n_jobs: object = None,
        chunk_size: object = None,
        progress: object = None,
        memory_budget: object = None,
        tmp_dir: object = None,
        allow_negative: object = False,
        warn: object = True,
        key_added: object = None,
    ) -> Settings:
        test = TestOptions.checked(
            tie_correct=tie_correct,
            use_continuity=use_continuity,
            exp_post_agg=exp_post_agg,
            alternative=alternative,
            is_log1p=is_log1p,
            method=check_method(method),
        )
        run = RunOptions.checked(
            n_jobs=n_jobs, chunk_size=chunk_size, progress=progress, memory_budget=memory_budget, tmp_dir=tmp_dir
        )
        layout = Layout(
            test.alternative,
            corr_method=check_corr_method(corr_method),
            rankby_abs=check_bool("rankby_abs", rankby_abs),
            n_genes=check_n_genes(n_genes),
        )
        if not isinstance(groupby, str):
            raise TypeError(f"groupby must be the name of a column of adata.obs, not {groupby!r}")
        if not isinstance(reference, str):
            raise TypeError(f"reference must be 'rest' or the name of a group, not {reference!r}")
        if key_added is None:
            key_added = DEFAULT_KEY
        if not isinstance(key_added, str) or not key_added:
            raise ValueError(
                f"key_added must be a key of adata.uns to store the results under (a non-empty text), or None "
                f"for {DEFAULT_KEY!r}; not {key_added!r}"
            )
        return cls(
            groupby=groupby,
            groups=groups,
            reference=reference,
            layer=layer,
            use_raw=None if use_raw is None else check_bool("use_raw", use_raw),
            mask_var=mask_var,
            test=test,
            run=run,
            layout=layout,
            pts=check_bool("pts", pts),
            allow_negative=check_bool("allow_negative", allow_negative),
            warn=check_bool("warn", warn),
            key_added=key_added,
        )

    @property
    def corr_method(self) -> CorrMethod:
        return self.layout.corr_method

    def params(self, selection: Selection) -> dict[str, Any]:
        """The `params` record of the results: scanpy's keys (which its plots read), then vesk's."""
        return {
            "groupby": self.groupby,
            "reference": self.reference,
            "method": self.test.method,
            "use_raw": selection.use_raw,
            "layer": self.layer,
            "corr_method": self.corr_method,
            "tie_correct": self.test.tie_correct,
            "use_continuity": self.test.use_continuity,
            "exp_post_agg": self.test.exp_post_agg,
            "alternative": self.test.alternative,
            "is_log1p": self.test.is_log1p,
            "vesk_version": package_version(),
        }


def check_target(given: object, *, copy: bool) -> AnnData:
    """`given`, if it is an AnnData object that can hold the results (or whose copy can): checked
    before any work."""
    adata = check_adata(given)
    if copy and adata.isbacked:
        raise ValueError(
            "copy=True needs an AnnData object in memory; load it first (adata.to_memory()) or pass copy=False"
        )
    if adata.is_view and adata.isbacked:
        # Storing results on a view makes it an object of its own, which a backed view cannot become.
        raise ValueError(
            "adata is a view of a backed AnnData object, which cannot hold results; load the view into "
            "memory first (adata = adata.to_memory()), or test the whole object and select cells with groups"
        )
    return adata


@dataclass(frozen=True)
class Prepared:
    """What a run tests, found without reading the values: the matrix and genes, and the groups."""

    selection: Selection
    grouping: Grouping


def prepare(adata: AnnData, settings: Settings, words: Words = API_WORDS) -> Prepared:
    """The checks that need no values: on an object in memory or backed alike."""
    selection = select_matrix(
        adata, layer=settings.layer, use_raw=settings.use_raw, mask_var=settings.mask_var, words=words
    )
    labels, what = obs_labels(adata, settings.groupby)
    grouping = encode_groups(
        labels,
        groups=settings.groups,
        reference=None if settings.reference == "rest" else settings.reference,
        what=what,
        warn=settings.warn,
        words=words,
    )
    return Prepared(selection, grouping)


@dataclass
class Markers:
    """The results of one run: scanpy's `uns` entry and, if asked for, the tidy table."""

    uns: dict[str, Any]
    table: pd.DataFrame | None  # every gene tested, whatever the layout's n_genes
    grouping: Grouping
    genes: pd.Index  # the genes tested
    layout: str  # what the chunk tests read, e.g. "csc (converted from csr)"
    what: str  # the matrix tested, e.g. "adata.raw.X"


def find_markers(adata: AnnData, settings: Settings, words: Words = API_WORDS, *, table: bool = False) -> Markers:
    """The whole run on `adata` (checks, selection, grouping, matrix, tests, layout); with `table`, the
    tidy table too."""
    prepared = prepare(adata, settings, words)
    selection, grouping = prepared.selection, prepared.grouping
    checks = Checks(
        selection.what,
        is_log1p=settings.test.is_log1p,
        allow_negative=settings.allow_negative,
        warn=settings.warn,
        words=words,
        hint=selection.hint,
        file=selection.file,
    )
    matrix = prepare_input(
        selection.x, keep=grouping.keep, genes=selection.genes, checks=checks, threads=settings.run.n_jobs
    )
    base = log1p_base(adata) if settings.test.is_log1p else None
    outcome, fold_changes = run_with_fold_changes(
        matrix, grouping, settings.test, settings.run, base=base, warn=settings.warn
    )
    uns = scanpy_uns(
        outcome, fold_changes, grouping, selection.var_names, settings.layout, settings.params(selection), settings.pts
    )
    frame = None
    if table:
        every_gene = replace(settings.layout, n_genes=None)
        frame = tidy_frame(outcome, fold_changes, grouping, np.asarray(selection.var_names), every_gene)
    return Markers(uns, frame, grouping, selection.var_names, outcome.layout, selection.what)


def prepare_input(
    x: Any,
    *,
    keep: NDArray[np.bool_] | None,
    checks: Checks,
    genes: NDArray[np.intp] | None = None,
    threads: int = 1,
) -> Matrix:
    """The matrix checked: a Dask array as Dask input, anything else by `prepare_matrix` (on up to
    `threads` threads)."""
    from ._dask import is_dask_array, prepare_dask  # imports no Dask

    if is_dask_array(x):
        return prepare_dask(x if genes is None else x[:, genes], keep=keep, checks=checks)
    return prepare_matrix(x, keep=keep, checks=checks, genes=genes, threads=threads)


def tests_of(
    matrix: Matrix,
    grouping: Grouping,
    test: TestOptions,
    run: RunOptions,
    *,
    stats: bool,
    expm1_scale: float | None,
    warn: bool,
) -> Outcome:
    """The chunk tests over every gene, from the source that suits the matrix; one line in the log."""
    started = time.perf_counter()
    if matrix.lazy:
        from ._dask import run_dask

        outcome = run_dask(matrix, grouping, test, run, stats=stats, expm1_scale=expm1_scale, warn=warn)
    else:
        with engine_refusals(matrix.named):  # the engine's CSC copy of CSR input
            source = open_source(matrix, run.budget, threads=run.n_jobs, by_columns=METHODS[test.method].ranks)
        outcome = run_tests(source, grouping, test, run, stats=stats, expm1_scale=expm1_scale)
        if warn:
            source.fixed.warn(matrix.what, matrix.words.silence)
    outcome = scored(outcome, grouping, test)
    n_groups, n_genes = len(grouping.tested), matrix.shape[1]
    other = "the rest" if grouping.reference < 0 else repr(grouping.names[grouping.reference])
    log_run(
        f"{METHODS[test.method].title} of {n_groups:,} group{'s' * (n_groups != 1)} against {other} over "
        f"{n_genes:,} gene{'s' * (n_genes != 1)} of {matrix.what}, tested as {outcome.layout}, in "
        f"{time.perf_counter() - started:.2f} s"
    )
    return outcome


def run_with_fold_changes(
    matrix: Matrix,
    grouping: Grouping,
    test: TestOptions,
    run: RunOptions,
    *,
    base: float | None,
    warn: bool,
) -> tuple[Outcome, F64]:
    """The tests with the group statistics, and the fold changes from them: every method's, and the
    means and fractions beside them, come from the same float64 group sums (`base`: the logarithm base
    of log1p values, or None for e)."""
    scale = math.log(base) if base is not None else 1.0
    expm1_each = test.is_log1p and not test.exp_post_agg
    outcome = tests_of(matrix, grouping, test, run, stats=True, expm1_scale=scale if expm1_each else None, warn=warn)
    assert outcome.stats is not None
    if expm1_each:
        assert outcome.stats.expm1_sums is not None
        return outcome, fold_changes_from_sums(outcome.stats.expm1_sums, grouping, None)
    return outcome, fold_changes_from_sums(outcome.stats.sums, grouping, scale if test.is_log1p else None)
