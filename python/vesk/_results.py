"""Results laid out for their readers: scanpy's `uns` entry (record arrays sorted by score, in scanpy's
order), a tidy pandas table, and the Benjamini-Hochberg and Bonferroni adjustments both use; p-values
beside their log10, which never underflows."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from ._groups import Grouping
from ._logp import neg_log10_adjusted, neg_log10_p
from ._methods import METHODS
from ._options import CorrMethod
from ._rows import put_rows, take_rows
from ._run import Outcome
from ._types import F64

EPS = 1e-9  # added to both means of a fold change, as the chunk tests and scanpy do


def benjamini_hochberg(pvals: NDArray[Any]) -> F64:
    """Benjamini-Hochberg adjusted p-values along the last axis, each row one family of tests.

    q_(i) = min over j >= i of p_(j) m / j, capped at 1, for the i-th smallest of m p-values.

    Parameters
    ----------
    pvals
        p-values, any shape; NaN p-values stay NaN and do not count towards m.

    Returns
    -------
    numpy.ndarray
        The adjusted p-values (float64), in the shape and order of `pvals`.

    Examples
    --------
    >>> import numpy as np, vesk
    >>> vesk.benjamini_hochberg(np.array([0.01, 0.04, 0.03, 0.2])).round(3).tolist()
    [0.04, 0.053, 0.053, 0.2]
    """
    p = np.asarray(pvals, dtype=np.float64)
    rows = p.reshape(-1, p.shape[-1])
    adjusted = np.full(rows.shape, np.nan)
    # Families without NaN are adjusted together; the others one at a time, each over its tested genes.
    complete = ~np.isnan(rows).any(axis=1)
    if rows.shape[1] and complete.any():
        adjusted[complete] = adjusted_rows(rows[complete])
    for i in np.flatnonzero(~complete):
        tested = ~np.isnan(rows[i])
        if tested.any():
            adjusted[i, tested] = adjusted_rows(rows[i, tested][None, :])[0]
    return adjusted.reshape(p.shape)


def bonferroni(pvals: NDArray[Any]) -> F64:
    """Bonferroni adjusted p-values along the last axis: min(p m, 1), m the row's p-values that are not
    NaN (scanpy's m is the number of genes; they differ only where the tie-corrected tests give NaN)."""
    p = np.asarray(pvals, dtype=np.float64)
    m = np.count_nonzero(~np.isnan(p), axis=-1)[..., None]
    return np.asarray(np.minimum(p * m, 1.0), dtype=np.float64)


def adjusted(pvals: NDArray[Any], corr_method: CorrMethod) -> F64:
    return benjamini_hochberg(pvals) if corr_method == "benjamini-hochberg" else bonferroni(pvals)


def adjusted_rows(values: F64) -> F64:
    """Benjamini-Hochberg along each row of a 2-d array without NaN."""
    m = values.shape[1]
    # Any ascending order: tied p-values get one adjusted value (the smaller scaled one's, the cummin's).
    order = np.argsort(values, axis=1)
    scaled = take_rows(values, order) * (m / np.arange(1, m + 1))
    q = np.minimum(np.minimum.accumulate(scaled[:, ::-1], axis=1)[:, ::-1], 1.0)
    return put_rows(order, q)


def log2(fold_changes: F64) -> F64:
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.log2(fold_changes)


def fold_changes_from_sums(sums: F64, grouping: Grouping, expm1_scale: float | None) -> F64:
    """Fold changes as the chunk tests define them, from float64 group sums: (mean + 1e-9) over the
    comparison cells' (mean + 1e-9), each mean taken to expm1(expm1_scale * mean) if a scale is given."""
    counts = grouping.counts.astype(np.float64)[:, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        if grouping.reference >= 0:
            other = sums[grouping.reference][None, :] / counts[grouping.reference]
        else:
            other = (sums.sum(axis=0)[None, :] - sums) / (grouping.n_cells - counts)
        mean = sums / counts
        if expm1_scale is not None:
            mean, other = np.expm1(expm1_scale * mean), np.expm1(expm1_scale * other)
        return np.asarray((mean + EPS) / (other + EPS), dtype=np.float64)


@dataclass(frozen=True)
class Layout:
    """How the results are ranked, adjusted and cut."""

    alternative: str
    corr_method: CorrMethod = "benjamini-hochberg"
    rankby_abs: bool = False  # rank by |z|
    n_genes: int | None = None  # genes kept per group, strongest first; None: all

    def ranking(self, z: F64) -> NDArray[np.intp]:
        """Gene order of each group (row of `z`), strongest first: by z-score, descending (ascending for
        "less"; by |z| with `rankby_abs`), NaN last, cut to the first `n_genes`. Equal scores come in
        scanpy's order: NumPy's partition and sort of the scores, reversed, as scanpy ranks them."""
        key = np.abs(z) if self.rankby_abs else (-z if self.alternative == "less" else z)
        key = np.where(np.isnan(key), -np.inf, key)
        n_groups, n = key.shape
        n_top = n if self.n_genes is None else min(self.n_genes, n)
        order = np.empty((n_groups, n_top), dtype=np.intp)
        for g, row in enumerate(key):
            if n_top:
                partition = np.argpartition(row, -n_top)[-n_top:]
                order[g] = partition[np.argsort(row[partition])[::-1]]
        return order


def unwritable_pts(uns: dict[str, Any]) -> list[str]:
    """The groups whose column of `pts` (and `pts_rest`) anndata cannot write: names holding "/", which
    HDF5 and zarr take for a path."""
    frame = uns.get("pts")
    return [] if frame is None else [str(name) for name in frame.columns if "/" in str(name)]


def writable(uns: dict[str, Any]) -> tuple[dict[str, Any], list[str]]:
    """The results as anndata can write them, and the groups that made a change: with a group named
    with "/", without `pts` and `pts_rest` (scanpy's readers look a group's fractions up by its own
    name, and a column renamed or left out would stop them)."""
    groups = unwritable_pts(uns)
    if not groups:
        return uns, []
    return {key: value for key, value in uns.items() if key not in ("pts", "pts_rest")}, groups


Records = np.recarray[Any, np.dtype[np.record]]


def records(columns: NDArray[Any], names: Sequence[str], dtype: str) -> Records:
    """A record array with one field per group (row of `columns`), as scanpy stores its results."""
    fields = np.dtype([(name, dtype) for name in names])
    if fields.hasobject:
        # Zeros, not np.recarray's own empty table: that fills each object field with None one at a
        # time, four times slower than zeroing and overwriting.
        table = np.zeros(columns.shape[1], dtype=fields)
        for name, column in zip(names, columns):
            table[name] = column
        return table.view(np.recarray)
    # A genes x groups array is already the record layout: each row one record.
    rows = np.ascontiguousarray(columns.T, dtype=dtype)
    return rows.view(fields).reshape(columns.shape[1]).view(np.recarray)


def scanpy_uns(
    outcome: Outcome,
    fold_changes: F64,
    grouping: Grouping,
    var_names: pd.Index,
    layout: Layout,
    params: dict[str, Any],
    pts: bool,
) -> dict[str, Any]:
    """The `adata.uns[key]` entry of scanpy's rank_genes_groups, for the method of the outcome."""
    tested = grouping.tested
    adjusted_p = adjusted(outcome.pvals[tested], layout.corr_method)
    names = [grouping.names[g] for g in tested]
    genes = np.asarray(var_names, dtype=object)
    order = layout.ranking(outcome.z[tested])

    def ranked(values: NDArray[Any]) -> NDArray[Any]:
        return take_rows(values, order)

    uns: dict[str, Any] = {"params": params}
    if pts:
        assert outcome.stats is not None
        nonzero = outcome.stats.nonzero
        counts = grouping.counts.astype(np.float64)
        k = len(grouping.names)
        columns = list(grouping.names)
        uns["pts"] = pd.DataFrame((nonzero[:k] / counts[:k, None]).T, index=var_names, columns=columns)
        if grouping.reference < 0:
            rest = (nonzero.sum(axis=0)[None, :] - nonzero[:k]) / (grouping.n_cells - counts[:k, None])
            uns["pts_rest"] = pd.DataFrame(rest.T, index=var_names, columns=columns)
    uns["names"] = records(genes[order], names, "O")
    uns["scores"] = records(ranked(outcome.z[tested]), names, "float32")
    uns["pvals"] = records(ranked(outcome.pvals[tested]), names, "float64")
    uns["pvals_adj"] = records(ranked(adjusted_p), names, "float64")
    uns["logfoldchanges"] = records(ranked(log2(fold_changes[tested])), names, "float32")
    # log10 of the p-values, which never underflow (scanpy's readers pass these keys by).
    neg_log10 = neg_log10_of(outcome, tested, layout)
    uns["pvals_log10"] = records(-ranked(neg_log10), names, "float64")
    adjusted_log = neg_log10_adjusted(adjusted_p, neg_log10, layout.corr_method)
    uns["pvals_adj_log10"] = records(-ranked(adjusted_log), names, "float64")
    return uns


def neg_log10_of(outcome: Outcome, tested: list[int], layout: Layout) -> F64:
    """-log10 of the tested groups' p-values: the method's own where it gives them (the t-tests', from
    the t distribution), else from the z-scores where the p-values underflow."""
    if outcome.neg_log10_p is not None:
        return outcome.neg_log10_p[tested]
    return neg_log10_p(outcome.pvals[tested], outcome.z[tested], layout.alternative)


def tidy_frame(
    outcome: Outcome, fold_changes: F64, grouping: Grouping, genes: NDArray[Any], layout: Layout
) -> pd.DataFrame:
    """One row per tested group and gene, genes of each group strongest first; the test's own columns
    (U, AUC and z of the Wilcoxon test, t of the t-tests) as its method has them."""
    assert outcome.stats is not None
    sums, nonzero = outcome.stats.sums, outcome.stats.nonzero
    tested = grouping.tested
    counts = grouping.counts.astype(np.float64)
    adjusted_p = adjusted(outcome.pvals[tested], layout.corr_method)
    neg_log10 = neg_log10_of(outcome, tested, layout)
    if grouping.reference >= 0:
        other_sums = np.broadcast_to(sums[grouping.reference], sums.shape)
        other_nonzero = np.broadcast_to(nonzero[grouping.reference], nonzero.shape)
    else:
        other_sums = sums.sum(axis=0)[None, :] - sums
        other_nonzero = nonzero.sum(axis=0)[None, :] - nonzero
    order = layout.ranking(outcome.z[tested])
    n_genes = order.shape[1]

    def ranked(rows: NDArray[Any]) -> NDArray[Any]:
        """Rows of the tested groups (tested x genes), each in its group's gene order."""
        return take_rows(rows, order)

    n_group = counts[tested][:, None]
    n_other = np.array([float(grouping.n_other(g)) for g in tested])[:, None]
    group_names = [grouping.names[g] for g in tested]
    u = ranked(outcome.U[tested])
    scores = ranked(outcome.z[tested])
    test_columns = {"U": u, "auc": u / (n_group * n_other), "z": scores, "t": scores}  # each method's own
    columns = {
        "gene": np.asarray(genes)[order],
        **{name: test_columns[name] for name in METHODS[outcome.method].columns},
        "pvalue": ranked(outcome.pvals[tested]),
        "pvalue_adj": ranked(adjusted_p),
        "neg_log10_pvalue": ranked(neg_log10),
        "neg_log10_pvalue_adj": ranked(neg_log10_adjusted(adjusted_p, neg_log10, layout.corr_method)),
        "log2fc": ranked(log2(fold_changes[tested])),
        "mean_group": ranked(sums[tested]) / n_group,
        "mean_rest": ranked(other_sums[tested]) / n_other,
        "pct_group": ranked(nonzero[tested]) / n_group,
        "pct_rest": ranked(other_nonzero[tested]) / n_other,
    }
    groups = pd.Categorical.from_codes(np.repeat(np.arange(len(tested)), n_genes), categories=group_names)
    return pd.DataFrame({"group": groups} | {name: values.ravel() for name, values in columns.items()})
