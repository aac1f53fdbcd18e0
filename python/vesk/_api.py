"""The public entry points: each checks its arguments, prepares the input, runs the tests and lays
out the results. A command line or other front ends call these same steps."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd
from anndata import AnnData
from numpy.typing import NDArray

from ._dask import check_known_shape, is_dask_array  # imports no Dask
from ._groups import as_categorical, encode_groups
from ._keywords import with_parameters
from ._matrix import Checks
from ._options import RunOptions, TestOptions, check_bool
from ._pipeline import Settings, check_target, find_markers, prepare_input, run_with_fold_changes
from ._results import Layout, tidy_frame
from ._words import WILCOXON_WORDS, Alternative, CorrMethod


@with_parameters
def rank_genes_groups(
    adata: AnnData,
    groupby: str,
    *,
    mask_var: NDArray[np.bool_] | str | None = None,
    use_raw: bool | None = None,
    groups: str | Sequence[str] = "all",
    reference: str = "rest",
    n_genes: int | None = None,
    rankby_abs: bool = False,
    pts: bool = False,
    key_added: str | None = None,
    copy: bool = False,
    method: str | None = None,
    corr_method: CorrMethod = "benjamini-hochberg",
    layer: str | None = None,
    tie_correct: bool = False,
    use_continuity: bool = False,
    exp_post_agg: bool = True,
    alternative: Alternative = "two-sided",
    n_jobs: int | None = None,
    chunk_size: int | None = None,
    progress: bool | None = None,
    is_log1p: bool = True,
    allow_negative: bool = False,
    warn: bool = True,
    memory_budget: int | None = None,
    tmp_dir: str | os.PathLike[str] | None = None,
) -> AnnData | None:
    """Rank genes for characterising groups by exact Wilcoxon rank-sum tests or t-tests, in scanpy's
    layout.

    A drop-in for ``scanpy.tl.rank_genes_groups(adata, groupby, method=...)``: the arguments scanpy
    also has mean the same, and with the same settings the gene order, scores (z-scores of the
    Wilcoxon test, t of the t-tests), p-values, Benjamini-Hochberg adjusted p-values and log2 fold
    changes equal scanpy's, so that
    :func:`scanpy.get.rank_genes_groups_df` and scanpy's ``pl.rank_genes_groups_*`` plots read them.
    Where scanpy differs by default, it is said below.

    Parameters
    ----------
    {parameters}

    Returns
    -------
    anndata.AnnData or None
        None, or with ``copy=True`` a copy of ``adata``. The results are in ``adata.uns[key_added]``:
        ``params`` (the settings), and record arrays with one field per tested group, each sorted by score
        (and cut to ``n_genes``): ``names``, ``scores`` (float32: z-scores of the Wilcoxon test, t of
        the t-tests), ``pvals``, ``pvals_adj`` (adjusted over the genes of the group), ``logfoldchanges``
        (log2, float32); with ``pts``, the data frames ``pts`` and (against the rest) ``pts_rest``, genes
        x groups, every gene tested, columns named by the groups; and, beside scanpy's keys,
        ``pvals_log10`` and ``pvals_adj_log10``: log10 of the p-values and adjusted p-values, computed in
        log space from the scores (the normal tail of z, Student's t tail of t), which stay finite and
        ordered where the p-values underflow to 0 (``|z|`` above about 37.5), and
        ``params["vesk_version"]``. This is scanpy's layout, in scanpy's gene order (equal scores too):
        :func:`scanpy.get.rank_genes_groups_df`, scanpy's ``pl.rank_genes_groups_*`` plots and
        :func:`scanpy.tl.filter_rank_genes_groups` read it. anndata cannot
        write a data frame column whose name holds "/" (nor scanpy's own ``pts`` of such a group): before
        ``adata.write_h5ad``, delete ``pts`` and ``pts_rest`` of such results, as ``vesk markers
        --write-h5ad`` does (with a warning naming the groups), or rename the groups.

    Raises
    ------
    ValueError
        A column, layer or group that does not exist; groups with fewer than 2 cells; negative, NaN or
        infinite values. The message names the problem and the fix.
    VeskInputError
        A matrix that cannot be tested as it is: a damaged file (pointers, indices or shape out of order,
        a chunk that cannot be read) or a matrix changed while it was tested. A ``ValueError`` too; its
        one line names the matrix, its file and the fault.

    Examples
    --------
    >>> import scanpy as sc
    >>> import vesk
    >>> adata = sc.datasets.pbmc68k_reduced()
    >>> vesk.rank_genes_groups(adata, "bulk_labels")
    >>> sc.get.rank_genes_groups_df(adata, "CD14+ Monocyte").head(3)  # doctest: +SKIP
    """
    settings = Settings.checked(
        groupby=groupby,
        groups=groups,
        reference=reference,
        layer=layer,
        use_raw=use_raw,
        mask_var=mask_var,
        method=method,
        n_genes=n_genes,
        corr_method=corr_method,
        rankby_abs=rankby_abs,
        tie_correct=tie_correct,
        use_continuity=use_continuity,
        exp_post_agg=exp_post_agg,
        alternative=alternative,
        is_log1p=is_log1p,
        pts=pts,
        n_jobs=n_jobs,
        chunk_size=chunk_size,
        progress=progress,
        memory_budget=memory_budget,
        tmp_dir=tmp_dir,
        allow_negative=allow_negative,
        warn=warn,
        key_added=key_added,
    )
    copy = check_bool("copy", copy)
    adata = check_target(adata, copy=copy)
    markers = find_markers(adata, settings)
    target = adata.copy() if copy else adata
    target.uns[settings.key_added] = markers.uns
    return target if copy else None


@with_parameters
def wilcoxon(
    X: Any,
    labels: Any,
    *,
    reference: Any | None = None,
    genes: Sequence[Any] | NDArray[Any] | pd.Index | None = None,
    groups: Sequence[Any] | None = None,
    tie_correct: bool = True,
    use_continuity: bool = False,
    exp_post_agg: bool = True,
    alternative: Alternative = "two-sided",
    n_jobs: int | None = None,
    chunk_size: int | None = None,
    progress: bool | None = None,
    is_log1p: bool = True,
    allow_negative: bool = False,
    warn: bool = True,
    memory_budget: int | None = None,
    tmp_dir: str | os.PathLike[str] | None = None,
) -> pd.DataFrame:
    """Wilcoxon rank-sum (Mann-Whitney U) tests of every group against the rest, as a tidy table.

    The tests of :func:`rank_genes_groups` on a bare matrix and a label array.

    Parameters
    ----------
    {parameters}

    Returns
    -------
    pandas.DataFrame
        One row per tested group and gene; the genes of each group strongest first (descending z,
        ascending for ``alternative="less"``). Columns: ``group`` (categorical, in group order),
        ``gene``, ``U`` (the group's Mann-Whitney statistic), ``auc`` (U / (n_group * n_rest), the
        probability that a group cell's value exceeds a comparison cell's, ties counting half), ``z``,
        ``pvalue``, ``pvalue_adj`` (Benjamini-Hochberg within each group), ``neg_log10_pvalue`` and
        ``neg_log10_pvalue_adj`` (-log10 of both, computed from z in log space: finite and ordered where
        the p-values underflow to 0), ``log2fc``, ``mean_group``,
        ``mean_rest`` (means of the values as given), ``pct_group``, ``pct_rest`` (fraction of cells
        with a nonzero value). "rest" is the reference group when there is one.

    Examples
    --------
    >>> import numpy as np, vesk
    >>> rng = np.random.default_rng(0)
    >>> X = np.log1p(rng.poisson(1.0, size=(60, 4)).astype(np.float32))
    >>> X[:20, 0] += 2  # gene 0 is raised in group "a"
    >>> table = vesk.wilcoxon(X, ["a"] * 20 + ["b"] * 40, genes=["g0", "g1", "g2", "g3"])
    >>> table.loc[0, ["group", "gene"]].tolist()
    ['a', 'g0']
    """
    test = TestOptions.checked(
        tie_correct=tie_correct,
        use_continuity=use_continuity,
        exp_post_agg=exp_post_agg,
        alternative=alternative,
        is_log1p=is_log1p,
    )
    run = RunOptions.checked(
        n_jobs=n_jobs, chunk_size=chunk_size, progress=progress, memory_budget=memory_budget, tmp_dir=tmp_dir
    )
    allow_negative, warn = check_bool("allow_negative", allow_negative), check_bool("warn", warn)
    if isinstance(X, AnnData):
        raise TypeError(
            "X is an AnnData object; use vesk.rank_genes_groups(adata, groupby), or pass adata.X and the labels"
        )
    if is_dask_array(X):
        check_known_shape(X, "X")  # before its shape is compared with the labels and genes
    shape = getattr(X, "shape", None)
    if shape is None:
        X = np.asarray(X)
        shape = X.shape
    if len(shape) != 2:
        raise ValueError(f"X must be a 2-d matrix (cells x genes); it has shape {tuple(shape)}")
    if np.ndim(labels) != 1 or len(labels) != shape[0]:
        raise ValueError(
            f"labels must hold one label per cell (row of X): X has {shape[0]:,} rows, labels have "
            f"shape {np.shape(labels)}"
        )
    if genes is None:
        genes = np.asarray(X.columns) if isinstance(X, pd.DataFrame) else np.arange(shape[1])
    elif np.ndim(genes) != 1 or len(genes) != shape[1]:
        raise ValueError(
            f"genes must name every column of X: X has {shape[1]:,} columns, genes have shape {np.shape(genes)}"
        )

    grouping = encode_groups(
        as_categorical(labels), groups=groups, reference=reference, what="labels", warn=warn, words=WILCOXON_WORDS
    )
    checks = Checks("X", is_log1p=test.is_log1p, allow_negative=allow_negative, warn=warn, words=WILCOXON_WORDS)
    matrix = prepare_input(X, keep=grouping.keep, checks=checks, threads=run.n_jobs)
    outcome, fold_changes = run_with_fold_changes(matrix, grouping, test, run, base=None, warn=warn)
    return tidy_frame(outcome, fold_changes, grouping, np.asarray(genes), Layout(test.alternative))
