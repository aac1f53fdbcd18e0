"""Results laid out for their readers: scanpy's `uns` entry (record arrays sorted by score), a tidy
pandas table, and the Benjamini-Hochberg adjustment both use."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from ._groups import Grouping
from ._options import TestOptions
from ._run import Outcome

F64 = NDArray[np.float64]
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
    adjusted = np.full(p.shape, np.nan)
    rows, out_rows = p.reshape(-1, p.shape[-1]), adjusted.reshape(-1, p.shape[-1])
    for row, out_row in zip(rows, out_rows):
        tested = ~np.isnan(row)
        values = row[tested]
        m = values.size
        if m == 0:
            continue
        order = np.argsort(values, kind="stable")
        scaled = values[order] * (m / np.arange(1, m + 1))
        q = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
        unsorted = np.empty(m)
        unsorted[order] = q
        out_row[tested] = unsorted
    return adjusted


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


def ranking(z: F64, alternative: str) -> NDArray[np.intp]:
    """Gene order of one group, strongest first: by z-score, descending (ascending for "less");
    ties keep the gene order."""
    return np.argsort(z if alternative == "less" else -z, kind="stable")


Records = np.recarray[Any, np.dtype[np.record]]


def records(columns: Sequence[NDArray[Any]], names: Sequence[str], dtype: str) -> Records:
    """A record array with one field per group, as scanpy stores its results."""
    return np.rec.fromarrays([np.asarray(c, dtype=dtype) for c in columns],
                             dtype=[(name, dtype) for name in names])


def scanpy_uns(outcome: Outcome, fold_changes: F64, grouping: Grouping, var_names: pd.Index, test: TestOptions,
               params: dict[str, Any], pts: bool) -> dict[str, Any]:
    """The `adata.uns[key]` entry of scanpy's rank_genes_groups(method="wilcoxon")."""
    log2fc = log2(fold_changes)
    adjusted = benjamini_hochberg(outcome.pvals[grouping.tested])
    names = [grouping.names[g] for g in grouping.tested]
    genes = np.asarray(var_names, dtype=object)
    order = [ranking(outcome.z[g], test.alternative) for g in grouping.tested]
    uns: dict[str, Any] = {"params": params}
    if pts:
        assert outcome.stats is not None
        nonzero = outcome.stats.nonzero
        counts = grouping.counts.astype(np.float64)
        k = len(grouping.names)
        uns["pts"] = pd.DataFrame((nonzero[:k] / counts[:k, None]).T, index=var_names, columns=grouping.names)
        if grouping.reference < 0:
            rest = (nonzero.sum(axis=0)[None, :] - nonzero[:k]) / (grouping.n_cells - counts[:k, None])
            uns["pts_rest"] = pd.DataFrame(rest.T, index=var_names, columns=grouping.names)
    uns["names"] = records([genes[o] for o in order], names, "O")
    uns["scores"] = records([outcome.z[g][o] for g, o in zip(grouping.tested, order)], names, "float32")
    uns["pvals"] = records([outcome.pvals[g][o] for g, o in zip(grouping.tested, order)], names, "float64")
    uns["pvals_adj"] = records([adjusted[i][o] for i, o in enumerate(order)], names, "float64")
    uns["logfoldchanges"] = records([log2fc[g][o] for g, o in zip(grouping.tested, order)], names, "float32")
    return uns


def tidy_frame(outcome: Outcome, fold_changes: F64, grouping: Grouping, genes: NDArray[Any],
               test: TestOptions) -> pd.DataFrame:
    """One row per tested group and gene, genes of each group strongest first."""
    assert outcome.stats is not None
    sums, nonzero = outcome.stats.sums, outcome.stats.nonzero
    tested = grouping.tested
    counts = grouping.counts.astype(np.float64)
    adjusted = benjamini_hochberg(outcome.pvals[tested])
    log2fc = log2(fold_changes)
    if grouping.reference >= 0:
        other_sums = np.broadcast_to(sums[grouping.reference], sums.shape)
        other_nonzero = np.broadcast_to(nonzero[grouping.reference], nonzero.shape)
    else:
        other_sums = sums.sum(axis=0)[None, :] - sums
        other_nonzero = nonzero.sum(axis=0)[None, :] - nonzero
    genes = np.asarray(genes)
    parts = []
    for i, g in enumerate(tested):
        o = ranking(outcome.z[g], test.alternative)
        n_group, n_other = counts[g], float(grouping.n_other(g))
        parts.append(pd.DataFrame({
            "group": grouping.names[g],
            "gene": genes[o],
            "U": outcome.U[g][o],
            "auc": outcome.U[g][o] / (n_group * n_other),
            "z": outcome.z[g][o],
            "pvalue": outcome.pvals[g][o],
            "pvalue_adj": adjusted[i][o],
            "log2fc": log2fc[g][o],
            "mean_group": sums[g][o] / n_group,
            "mean_rest": other_sums[g][o] / n_other,
            "pct_group": nonzero[g][o] / n_group,
            "pct_rest": other_nonzero[g][o] / n_other,
        }))
    frame = pd.concat(parts, ignore_index=True)
    frame["group"] = pd.Categorical(frame["group"], categories=[grouping.names[g] for g in tested])
    return frame
