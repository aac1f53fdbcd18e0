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
from ._matrix import Checks
from ._options import RunOptions, TestOptions, check_bool
from ._pipeline import Settings, check_target, find_markers, prepare_input, run_with_fold_changes
from ._results import Layout, tidy_frame
from ._words import WILCOXON_WORDS, Alternative, CorrMethod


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
    ``scanpy.get.rank_genes_groups_df`` and scanpy's ``pl.rank_genes_groups_*`` plots read them.
    Where scanpy differs by default, it is said below.

    Parameters
    ----------
    adata
        Cells x genes. The values should be log1p of normalised counts. Sparse matrices are tested
        sparse (CSR or CSC), dense ones dense. A backed object (``anndata.read_h5ad(path, backed="r")``)
        is read from disk a panel of genes at a time, whatever its storage (CSR, CSC or dense ``X`` or
        ``.raw``; anndata itself reads layers into memory), within ``memory_budget``, with the results
        of the same matrix in memory, bit for bit; so is an object whose matrices are anndata's sparse
        datasets over a zarr store (``vesk markers STORE.zarr`` opens one so). A Dask array (NumPy or
        SciPy sparse blocks) is tested as Dask tasks on the active scheduler, a distributed.Client's
        workers or Dask's threads, with the in-memory run's results.
    groupby
        Column of ``adata.obs`` with the groups. Categories keep their order; other columns are grouped
        by their sorted values (strings in natural order, as scanpy does). Cells without a label
        (NaN/None) are left out, with a warning; scanpy counts them in the rest.
    mask_var
        Test only these genes: a boolean array over the genes of the matrix tested, or the name of a
        boolean column of its ``var``. The results, ``pts`` included, hold only them.
    use_raw
        Test ``adata.raw``. ``None`` (default) means yes when ``adata.raw`` exists and no layer is
        asked for (scanpy raises an error for a layer with ``.raw`` present).
    groups
        The groups to test, ``"all"`` (default) or a list of group names, listed in that order.
        Against ``reference="rest"`` every other cell, selected or not, is in the rest.
    reference
        ``"rest"`` tests each group against all other cells; a group name tests each group against
        that group.
    n_genes
        Genes kept per group in the results, strongest first; ``None`` (default) keeps all. The
        adjusted p-values are over all genes tested, as in scanpy.
    rankby_abs
        Rank the genes by the absolute value of the score; the scores stored keep their sign.
    pts
        Also store the fraction of cells with a nonzero value per group (``pts``) and, against the
        rest, outside each group (``pts_rest``), as data frames (genes x groups).
    key_added
        Key of ``adata.uns`` for the results; default ``"rank_genes_groups"``.
    copy
        Return a copy of ``adata`` with the results instead of adding them to ``adata``.
    method
        ``"wilcoxon"``: the Wilcoxon rank-sum test, exact, on each gene's ranks. ``"t-test"`` (and
        ``None``, scanpy's default): Welch's t-test, from each group's mean and variance.
        ``"t-test_overestim_var"``: scanpy's variant for small groups, the other side's variance
        divided by the group's size instead of its own. The t-tests read each value once (no sort)
        and take ``alternative``; ``tie_correct`` and ``use_continuity`` are the Wilcoxon test's.
        ``"logreg"`` is scanpy's own (use ``scanpy.tl.rank_genes_groups``).
    corr_method
        ``"benjamini-hochberg"`` (default) or ``"bonferroni"``: the adjustment of the p-values over
        the genes of each group. Genes whose p-value is NaN do not count among the tests.
    layer
        Test ``adata.layers[layer]`` instead of ``adata.X``.
    tie_correct
        Correct the variance of U for ties. False by default, as in scanpy, so that code that calls
        ``scanpy.tl.rank_genes_groups`` gives the same genes, scores and order here. True is better for
        sparse expression: without the correction the many tied zeros inflate the variance of U, so a
        gene expressed in few cells gets a z-score too close to 0 and is ranked below genes it beats
        (``vesk.wilcoxon`` and ``vesk markers`` correct for ties by default).
    use_continuity
        Apply the continuity correction (0.5) to U (scanpy does not).
    exp_post_agg
        Fold changes of ``expm1`` of the group means of the log1p values, as scanpy computes them
        (True), or of the group means of ``expm1`` of the values (False).
    alternative
        ``"two-sided"`` (scanpy's only test), ``"greater"`` (the group's values tend to be larger) or
        ``"less"``. With ``"less"`` the genes are sorted by ascending score.
    n_jobs
        Threads; ``None`` or -1 for one per available core. For a Dask array, the threads of Dask's
        threaded scheduler; a distributed.Client runs the tasks on its workers' threads.
    chunk_size
        Genes per chunk; ``None`` chooses by matrix size so that each chunk is a fraction of a second
        (for a Dask array: blocks of about Dask's ``array.chunk-size``, at least four per thread).
    progress
        Show a progress bar; ``None`` (default) shows one on runs longer than a second when standard
        error is a terminal or in a Jupyter notebook (a widget there, where ipywidgets is installed).
    is_log1p
        The values are log1p-transformed: fold changes take ``expm1`` of them (with the base of
        ``adata.uns["log1p"]`` if scanpy's ``log1p`` recorded one). False takes them as they are.
    allow_negative
        Test matrices with negative values (such as scaled data) as they are, dense only; by default
        they are refused, since their ranks and fold changes rarely mean what is wanted.
    warn
        False silences the warnings about the input (`VeskInputWarning`): missing labels, values
        that do not look log1p-transformed, non-canonical sparse input.
        What they report is still done.
    memory_budget
        Bytes a run may spend beyond its input and results, shared by one rule: half for the chunk tests
        running at once, half for the matrix: a CSC copy of CSR input, which the tests read faster than
        they cut chunks out of CSR rows (without room for it, CSR is converted a panel of genes at a
        time), or for a backed file the panels of genes read from disk. A backed CSR file is read once:
        blocks of its rows are converted and kept in memory if all fit, written to a temporary folder
        (``tmp_dir``) if not, and each panel is put together from them. ``None`` allows half the
        available memory, ``math.inf`` any amount; a budget below 16 MiB is taken as 16 MiB.
    tmp_dir
        The folder under which the pieces of a backed CSR file larger than the budget are kept while it
        is tested, in a folder of their own that is removed at the end (also on an error or an
        interrupt); ``None`` for the system's temporary folder (``tempfile.gettempdir()``).
    Returns
    -------
    anndata.AnnData or None
        None, or with ``copy=True`` a copy of ``adata``. The results are in ``adata.uns[key_added]``:
        ``params`` (the settings), and record arrays with one field per tested group, each sorted by score
        (and cut to ``n_genes``): ``names``, ``scores`` (z-scores, float32), ``pvals``, ``pvals_adj``
        (adjusted over the genes of the group), ``logfoldchanges`` (log2, float32); with ``pts``, the data
        frames ``pts`` and (against the rest) ``pts_rest``, genes x groups, every gene tested, columns
        named by the groups; and, beside scanpy's keys, ``pvals_log10`` and ``pvals_adj_log10``: log10
        of the p-values and adjusted p-values, computed from the z-scores in log space, which stay finite
        and ordered where the p-values underflow to 0 (``|z|`` above about 37.5), and ``params["vesk_version"]``.
        This is scanpy's layout, in scanpy's gene order (equal scores too): ``scanpy.get`` and scanpy's
        ``pl.rank_genes_groups_*`` plots and ``tl.filter_rank_genes_groups`` read it. anndata cannot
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
    X
        Cells x genes: a NumPy array, a SciPy sparse matrix (CSC tested as it is, CSR as a CSC copy or,
        without room for one, a panel of genes at a time, other formats as CSR), a pandas DataFrame (whose columns name the genes) or a Dask array of NumPy or
        SciPy sparse blocks (tested as Dask tasks, as in :func:`rank_genes_groups`). Values should be
        log1p of normalised counts for the fold changes.
    labels
        The group of every cell: an array, list, pandas Series or Categorical (whose category order
        the groups keep; otherwise they are sorted). Cells labelled NaN/None are left out, with a warning.
    reference
        ``None`` (default) tests each group against all other cells; a group name tests each group
        against that group.
    genes
        Gene names, one per column; default the DataFrame's columns or the column numbers.
    groups
        The groups to test (default: all), in that order.
    tie_correct, use_continuity, exp_post_agg, alternative, n_jobs, chunk_size, progress, is_log1p, allow_negative, warn, memory_budget, tmp_dir
        As for :func:`rank_genes_groups`.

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
    matrix = prepare_input(X, keep=grouping.keep, checks=checks)
    outcome, fold_changes = run_with_fold_changes(matrix, grouping, test, run, stats=True, base=None, warn=warn)
    return tidy_frame(outcome, fold_changes, grouping, np.asarray(genes), Layout(test.alternative))
