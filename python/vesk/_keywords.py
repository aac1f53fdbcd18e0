"""The keywords of the public functions, each documented once: the text of every parameter, shared by
the functions that take it, and `with_parameters`, which writes a function's Parameters section from
them in the order of its signature (as scanpy shares its parameter docs)."""

from __future__ import annotations

import inspect
import re
import textwrap
from collections.abc import Callable
from typing import Any

# Every keyword's text, whichever function takes it.
DOCS: dict[str, str] = {
    "adata": (
        "Cells x genes. The values should be log1p of normalised counts. Sparse matrices are tested\n"
        'sparse (CSR or CSC), dense ones dense. A backed object (``anndata.read_h5ad(path, backed="r")``)\n'
        "is read from disk a panel of genes at a time, whatever its storage (CSR, CSC or dense ``X`` or\n"
        "``.raw``; anndata itself reads layers into memory), within ``memory_budget``, with the results\n"
        "of the same matrix in memory, bit for bit; so is an object whose matrices are anndata's sparse\n"
        "datasets over a zarr store (``vesk markers STORE.zarr`` opens one so). A Dask array (NumPy or\n"
        "SciPy sparse blocks) is tested as Dask tasks on the active scheduler, a distributed.Client's\n"
        "workers or Dask's threads, with the in-memory run's results."
    ),
    "groupby": (
        "Column of ``adata.obs`` with the groups. Categories keep their order; other columns are grouped\n"
        "by their sorted values (strings in natural order, as scanpy does). Cells without a label\n"
        "(NaN/None) are left out, with a warning; scanpy counts them in the rest."
    ),
    "mask_var": (
        "Test only these genes: a boolean array over the genes of the matrix tested, or the name of a\n"
        "boolean column of its ``var``. The results, ``pts`` included, hold only them."
    ),
    "use_raw": (
        "Test ``adata.raw``. ``None`` (default) means yes when ``adata.raw`` exists and no layer is\n"
        "asked for (scanpy raises an error for a layer with ``.raw`` present)."
    ),
    "groups": (
        'The groups to test, ``"all"`` (default) or a list of group names, listed in that order.\n'
        'Against ``reference="rest"`` every other cell, selected or not, is in the rest.'
    ),
    "reference": (
        '``"rest"`` tests each group against all other cells; a group name tests each group against\nthat group.'
    ),
    "n_genes": (
        "Genes kept per group in the results, strongest first; ``None`` (default) keeps all. The\n"
        "adjusted p-values are over all genes tested, as in scanpy."
    ),
    "rankby_abs": "Rank the genes by the absolute value of the score; the scores stored keep their sign.",
    "pts": (
        "Also store the fraction of cells with a nonzero value per group (``pts``) and, against the\n"
        "rest, outside each group (``pts_rest``), as data frames (genes x groups)."
    ),
    "key_added": 'Key of ``adata.uns`` for the results; default ``"rank_genes_groups"``.',
    "copy": "Return a copy of ``adata`` with the results instead of adding them to ``adata``.",
    "method": (
        '``"wilcoxon"``: the Wilcoxon rank-sum test, exact, on each gene\'s ranks. ``"t-test"`` (and\n'
        "``None``, scanpy's default): Welch's t-test, from each group's mean and variance.\n"
        "``\"t-test_overestim_var\"``: scanpy's variant for small groups, the other side's variance\n"
        "divided by the group's size instead of its own. The t-tests read each value once (no sort)\n"
        "and take ``alternative``; ``tie_correct`` and ``use_continuity`` are the Wilcoxon test's.\n"
        '``"logreg"`` is scanpy\'s own (use ``scanpy.tl.rank_genes_groups``).'
    ),
    "corr_method": (
        '``"benjamini-hochberg"`` (default) or ``"bonferroni"``: the adjustment of the p-values over\n'
        "the genes of each group. Genes whose p-value is NaN do not count among the tests."
    ),
    "layer": "Test ``adata.layers[layer]`` instead of ``adata.X``.",
    "tie_correct": (
        "Correct the variance of U for ties. False by default, as in scanpy, so that code that calls\n"
        "``scanpy.tl.rank_genes_groups`` gives the same genes, scores and order here. True is better for\n"
        "sparse expression: without the correction the many tied zeros inflate the variance of U, so a\n"
        "gene expressed in few cells gets a z-score too close to 0 and is ranked below genes it beats\n"
        "(``vesk.wilcoxon`` and ``vesk markers`` correct for ties by default)."
    ),
    "use_continuity": "Apply the continuity correction (0.5) to U (scanpy does not).",
    "exp_post_agg": (
        "Fold changes of ``expm1`` of the group means of the log1p values, as scanpy computes them\n"
        "(True), or of the group means of ``expm1`` of the values (False)."
    ),
    "alternative": (
        '``"two-sided"`` (scanpy\'s only test), ``"greater"`` (the group\'s values tend to be larger) or\n'
        '``"less"``. With ``"less"`` the genes are sorted by ascending score.'
    ),
    "n_jobs": (
        "Threads; ``None`` or -1 for one per available core. For a Dask array, the threads of Dask's\n"
        "threaded scheduler; a distributed.Client runs the tasks on its workers' threads."
    ),
    "chunk_size": (
        "Genes per chunk; ``None`` chooses by matrix size so that each chunk is a fraction of a second\n"
        "(for a Dask array: blocks of about Dask's ``array.chunk-size``, at least four per thread)."
    ),
    "progress": (
        "Show a progress bar; ``None`` (default) shows one on runs longer than a second when standard\n"
        "error is a terminal or in a Jupyter notebook (a widget there, where ipywidgets is installed)."
    ),
    "is_log1p": (
        "The values are log1p-transformed: fold changes take ``expm1`` of them (with the base of\n"
        '``adata.uns["log1p"]`` if scanpy\'s ``log1p`` recorded one). False takes them as they are.'
    ),
    "allow_negative": (
        "Test matrices with negative values (such as scaled data) as they are, dense only; by default\n"
        "they are refused, since their ranks and fold changes rarely mean what is wanted."
    ),
    "warn": (
        "False silences the warnings about the input (`VeskInputWarning`): missing labels, values\n"
        "that do not look log1p-transformed, non-canonical sparse input.\n"
        "What they report is still done."
    ),
    "memory_budget": (
        "Bytes a run may spend beyond its input and results, shared by one rule: half for the chunk tests\n"
        "running at once, half for the matrix: a CSC copy of CSR input, which the tests read faster than\n"
        "they cut chunks out of CSR rows (without room for it, CSR is converted a panel of genes at a\n"
        "time), or for a backed file the panels of genes read from disk. A backed CSR file is read once:\n"
        "blocks of its rows are converted and kept in memory if all fit, written to a temporary folder\n"
        "(``tmp_dir``) if not, and each panel is put together from them. ``None`` allows half the\n"
        "available memory, ``math.inf`` any amount; a budget below 16 MiB is taken as 16 MiB."
    ),
    "tmp_dir": (
        "The folder under which the pieces of a backed CSR file larger than the budget are kept while it\n"
        "is tested, in a folder of their own that is removed at the end (also on an error or an\n"
        "interrupt); ``None`` for the system's temporary folder (``tempfile.gettempdir()``)."
    ),
    "X": (
        "Cells x genes: a NumPy array, a SciPy sparse matrix (CSC tested as it is, CSR as a CSC copy or,\n"
        "without room for one, a panel of genes at a time, other formats as CSR), a pandas DataFrame\n"
        "(whose columns name the genes) or a Dask array of NumPy or SciPy sparse blocks (tested as Dask\n"
        "tasks, as in :func:`rank_genes_groups`). Values should be log1p of normalised counts for the fold\n"
        "changes."
    ),
    "labels": (
        "The group of every cell: an array, list, pandas Series or Categorical (whose category order\n"
        "the groups keep; otherwise they are sorted). Cells labelled NaN/None are left out, with a warning."
    ),
    "genes": "Gene names, one per column; default the DataFrame's columns or the column numbers.",
}

# Where a function's keyword means something else, or has another default: its own text.
OWN_DOCS: dict[tuple[str, str], str] = {
    ("wilcoxon", "reference"): (
        "``None`` (default) tests each group against all other cells; a group name tests each group\n"
        "against that group."
    ),
    ("wilcoxon", "groups"): "The groups to test (default: all), in that order.",
    ("wilcoxon", "tie_correct"): (
        "Correct the variance of U for ties: True by default here, the better test for sparse expression\n"
        "(``rank_genes_groups`` keeps scanpy's default, False)."
    ),
}


def text_of(function: str, name: str) -> str:
    """The text of keyword `name` of `function`: its own, else the shared one."""
    return OWN_DOCS.get((function, name), DOCS[name])


def with_parameters[F: Callable[..., Any]](func: F) -> F:
    """`func`, its docstring's Parameters section (the line "{parameters}", at the indentation of the
    docstring: Python 3.13 takes it away) written from the texts of its keywords, in the order of its
    signature. Without docstrings (``python -OO``) it is left as it is."""
    if func.__doc__ is None:
        return func
    place = re.search(r"^([ \t]*)\{parameters\}\n", func.__doc__, re.MULTILINE)
    assert place is not None, f"{func.__name__}'s docstring has no {{parameters}} line"
    indent = place.group(1)
    section = "".join(
        f"{indent}{name}\n{textwrap.indent(text_of(func.__name__, name), indent + ' ' * 4)}\n"
        for name in inspect.signature(func).parameters
    )
    func.__doc__ = func.__doc__[: place.start()] + section + func.__doc__[place.end() :]
    return func
