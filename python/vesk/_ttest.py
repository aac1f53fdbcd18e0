"""scanpy's t-tests from the group statistics the engine gathers: Welch's t-test of each group
against the rest of the cells or the reference group, on each group's count, sum and sum of squares.

`t-test_overestim_var` is scanpy's variant for small groups: the other side's variance is divided by
the group's own size instead of the other side's, which overestimates it when the group is the
smaller side. Genes whose score is undefined (equal means and no variance) get score 0 and p = 1,
as scanpy gives them.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from ._groups import Grouping
from ._logp import neg_log10_t_p
from ._stats import GroupStats
from ._types import F64


def moments(counts: F64, sums: F64, squares: F64) -> tuple[F64, F64]:
    """Each group's mean and sum of squared deviations from it (M2) per gene, from its size (a column
    of `counts`), sum and sum of squares. M2 is at least 0 (rounding can take the difference below)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = sums / counts
        m2 = np.maximum(squares - sums * mean, 0.0)
    m2[np.broadcast_to(counts <= 1, m2.shape)] = 0.0  # one cell has no spread (and none is 0 of 0)
    return mean, m2


def combined(a: tuple[Any, F64, F64], b: tuple[Any, F64, F64]) -> tuple[Any, F64, F64]:
    """(count, mean, M2) of two sets of cells pooled: the combination that adds non-negative terms
    only, so that no variance is taken as a difference of larger ones."""
    n_a, mean_a, m2_a = a
    n_b, mean_b, m2_b = b
    n = n_a + n_b
    with np.errstate(divide="ignore", invalid="ignore"):
        delta = mean_b - mean_a
        share = np.where(n > 0, n_b / np.where(n > 0, n, 1.0), 0.0)
        mean = np.where(n_b > 0, np.where(n_a > 0, mean_a + delta * share, mean_b), mean_a)
        m2 = m2_a + m2_b + np.where((n_a > 0) & (n_b > 0), delta * delta * n_a * share, 0.0)
    return n, mean, m2


def rest_moments(counts: F64, mean: F64, m2: F64) -> tuple[F64, F64]:
    """For each group (row), the mean and M2 of every other group's cells pooled: the groups before it
    combined with the groups after it, each side accumulated once."""
    k, n_genes = mean.shape
    empty = (np.zeros(1), np.zeros(n_genes), np.zeros(n_genes))
    before, after = [empty], [empty]
    for g in range(k - 1):
        before.append(combined(before[-1], (counts[g], mean[g], m2[g])))
    for g in range(k - 1, 0, -1):
        after.append(combined(after[-1], (counts[g], mean[g], m2[g])))
    after.reverse()  # after[g]: the groups after g
    rest = [combined(before[g], after[g]) for g in range(k)]
    return np.array([r[1] for r in rest]), np.array([r[2] for r in rest])


def t_test(
    group_stats: GroupStats, grouping: Grouping, *, overestimate_var: bool, alternative: str
) -> tuple[F64, F64, F64]:
    """(t scores, p-values, -log10 p-values), each (codes x genes): Welch's t-test of every group
    against the rest of the cells (all other codes pooled) or against the reference group; -log10 p
    from the t distribution's tail in log space where p underflows."""
    assert group_stats.squares is not None
    counts = grouping.counts.astype(np.float64)[:, None]
    mean, m2 = moments(counts, group_stats.sums, group_stats.squares)
    with np.errstate(divide="ignore", invalid="ignore"):
        var = m2 / (counts - 1.0)
        if grouping.reference >= 0:
            r = grouping.reference
            other_mean, other_var = mean[r][None, :], var[r][None, :]
            n_other = np.broadcast_to(counts[r], counts.shape)
        else:
            other_mean, other_m2 = rest_moments(counts, mean, m2)
            n_other = float(grouping.n_cells) - counts
            other_var = other_m2 / (n_other - 1.0)
        n_rest = counts if overestimate_var else n_other
        # Imported here: scipy.stats takes a third of a second to import, which a Wilcoxon run need not pay.
        from scipy import stats

        scores, pvals = stats.ttest_ind_from_stats(
            mean1=mean,
            std1=np.sqrt(var),
            nobs1=counts,
            mean2=other_mean,
            std2=np.sqrt(other_var),
            nobs2=n_rest,
            equal_var=False,
            alternative=alternative,
        )
        # Welch-Satterthwaite degrees of freedom, as the test takes them.
        spread, other_spread = var / counts, other_var / n_rest
        df = (spread + other_spread) ** 2 / (spread**2 / (counts - 1.0) + other_spread**2 / (n_rest - 1.0))
    undefined = np.isnan(scores) | np.isnan(pvals)
    scores = np.where(np.isnan(scores), 0.0, scores)
    pvals = np.where(np.isnan(pvals), 1.0, pvals)
    neg_log10 = np.where(undefined, 0.0, neg_log10_t_p(pvals, scores, np.broadcast_to(df, scores.shape), alternative))
    return np.asarray(scores, dtype=np.float64), np.asarray(pvals, dtype=np.float64), neg_log10
