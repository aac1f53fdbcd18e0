"""p-values in log space against a high-precision reference (mpmath): -log10 p from z where p
underflows, and Benjamini-Hochberg and Bonferroni computed from them; in the results of both entry
points, where the strongest genes' p-values are 0."""

import anndata
import numpy as np
import pandas as pd
import pytest
import vesk
from helpers import required_import
from scipy import stats
from vesk._logp import neg_log10_adjusted, neg_log10_bh, neg_log10_bonferroni, neg_log10_p, neg_log10_t_p
from vesk._results import adjusted as vesk_adjusted

mpmath = required_import("mpmath", "VESK_REQUIRE_SCANPY")
mpmath.mp.dps = 60

TAILS = {
    "two-sided": lambda z: 2 * mpmath.ncdf(-abs(z)),
    "greater": lambda z: mpmath.ncdf(-z),
    "less": lambda z: mpmath.ncdf(z),
}


def exact_neg_log10_p(z, alternative):
    return np.array([float(-mpmath.log10(TAILS[alternative](mpmath.mpf(float(v))))) for v in z])


def p_values(z, alternative):
    """p-values as a test gives them: normal tails in double precision, 0 where they underflow."""
    tail = {"two-sided": lambda z: 2 * stats.norm.sf(np.abs(z)), "greater": stats.norm.sf, "less": stats.norm.cdf}
    with np.errstate(under="ignore"):
        return tail[alternative](z)


@pytest.mark.parametrize("alternative", ["two-sided", "greater", "less"])
def test_neg_log10_p_to_twelve_digits_up_to_z_of_ten_thousand(rng, alternative):
    z = 10.0 ** rng.uniform(-3, 4, 400) * rng.choice([-1.0, 1.0], 400)
    z = np.concatenate([z, [1e4, -1e4, 37.0, 38.5, 40.0, -38.5, 0.0]])
    got = neg_log10_p(p_values(z, alternative), z, alternative)
    expected = exact_neg_log10_p(z, alternative)
    assert np.all(np.isfinite(got))
    # Relative to the value; where p is near 1 the value is near 0, and p's own rounding shows.
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-15)
    assert np.any(p_values(z, alternative) == 0)  # the underflow path ran


def exact_t_tail(t, df):
    """-log10 P(T > t) for Student's t (t > 0): the incomplete beta function's series at 60 digits."""
    a, b = mpmath.mpf(df) / 2, mpmath.mpf(1) / 2
    x = mpmath.mpf(df) / (df + mpmath.mpf(t) ** 2)
    term = total = mpmath.mpf(1)
    k = 0
    while abs(term) > mpmath.mpf(10) ** -50 * total:
        term *= (a + k) * (1 - b + k) / ((a + 1 + k) * (k + 1)) * x
        total += term
        k += 1
    log_tail = a * mpmath.log(x) - mpmath.log(a) - mpmath.log(mpmath.beta(a, b)) + mpmath.log(total / 2)
    return float(-log_tail / mpmath.log(10))


@pytest.mark.parametrize("alternative", ["two-sided", "greater", "less"])
def test_neg_log10_of_t_to_twelve_digits_where_p_underflows(rng, alternative):
    """-log10 p of Student's t with a few to a hundred thousand degrees of freedom, from the t tail in
    log space where p is 0 in double, SciPy's p elsewhere."""
    t = np.concatenate([10.0 ** rng.uniform(0, 4, 60), [40.0, 1e4, 3.0]]) * rng.choice([-1.0, 1.0], 63)
    df = np.concatenate([10.0 ** rng.uniform(0.3, 5, 60), [1e5, 2.0, 30.0]])
    tail = {"two-sided": lambda: 2 * stats.t.sf(np.abs(t), df), "greater": lambda: stats.t.sf(t, df)}
    p = tail.get(alternative, lambda: stats.t.cdf(t, df))()
    got = neg_log10_t_p(p, t, df, alternative)
    side = np.abs(t) if alternative == "two-sided" else (t if alternative == "greater" else -t)
    underflowed = p < np.finfo(np.float64).tiny
    assert underflowed.sum() >= 5
    for i in np.flatnonzero(underflowed):
        expected = exact_t_tail(side[i], df[i]) - (np.log10(2.0) if alternative == "two-sided" else 0.0)
        np.testing.assert_allclose(got[i], expected, rtol=1e-12)
    np.testing.assert_allclose(got[~underflowed], -np.log10(p[~underflowed]), rtol=1e-14)


def exact_bh(neg_log10):
    """-log10 of Benjamini-Hochberg adjusted p-values, each p = 10 ** -L, in high precision."""
    p = [mpmath.power(10, -mpmath.mpf(float(v))) for v in neg_log10]
    m = len(p)
    order = sorted(range(m), key=lambda i: p[i])
    q, best = [None] * m, mpmath.mpf(1)
    for rank in range(m, 0, -1):
        i = order[rank - 1]
        best = min(best, p[i] * m / rank)
        q[i] = best
    return np.array([float(-mpmath.log10(v)) for v in q])


def test_benjamini_hochberg_and_bonferroni_in_log_space(rng):
    neg_log10 = np.concatenate([rng.uniform(0, 2, 150), rng.uniform(300, 2e7, 150)])
    np.testing.assert_allclose(neg_log10_bh(neg_log10), exact_bh(neg_log10), rtol=1e-12, atol=1e-14)
    m = len(neg_log10)
    bonferroni = [max(float(v - mpmath.log10(m)), 0.0) for v in map(mpmath.mpf, neg_log10)]
    np.testing.assert_allclose(neg_log10_bonferroni(neg_log10), bonferroni, rtol=1e-12, atol=1e-14)
    # Row by row, NaN not counted among the tests.
    rows = np.stack([neg_log10[:100], np.where(np.arange(100) % 3, neg_log10[100:200], np.nan)])
    got = neg_log10_bh(rows)
    np.testing.assert_allclose(got[0], exact_bh(rows[0]), rtol=1e-12, atol=1e-14)
    tested = ~np.isnan(rows[1])
    np.testing.assert_allclose(got[1][tested], exact_bh(rows[1][tested]), rtol=1e-12, atol=1e-14)
    assert np.isnan(got[1][~tested]).all()


def test_adjusted_p_values_are_taken_as_they_are_where_they_are_normal():
    p = np.array([1e-300, 1e-200, 0.5, 0.0])
    neg_log10 = np.array([300.0, 200.0, np.log10(2), 400.0])
    adjusted = vesk.benjamini_hochberg(p)
    got = neg_log10_adjusted(adjusted, neg_log10, "benjamini-hochberg")
    np.testing.assert_array_equal(got[:3], -np.log10(adjusted[:3]))
    assert got[3] == 400.0 - np.log10(4)  # the smallest of four: q = 4 p, below every double


@pytest.mark.parametrize("corr_method", ["benjamini-hochberg", "bonferroni"])
def test_adjusted_in_log_space_family_by_family(corr_method):
    """Families (rows) with and without p-values below every double, and with NaN: each row as if it
    were alone."""
    p = np.array([[1e-300, 0.0, 0.2, 0.5], [1e-3, 0.04, 0.2, 0.9], [0.0, np.nan, 0.3, 1.0], [np.nan] * 4])
    neg_log10 = np.where(p > 0, -np.log10(np.where(p > 0, p, 1.0)), 400.0)
    neg_log10[np.isnan(p)] = np.nan
    adjusted = vesk_adjusted(p, corr_method)
    got = neg_log10_adjusted(adjusted, neg_log10, corr_method)
    for row, (a, logs) in enumerate(zip(adjusted, neg_log10)):
        tested = ~np.isnan(a)
        alone = neg_log10_adjusted(a[tested], logs[tested], corr_method)
        np.testing.assert_array_equal(got[row][tested], alone)
        assert np.isnan(got[row][~tested]).all()
    assert got[2, 0] == 400.0 - np.log10(3)  # q = 3 p either way: the NaN p-value is no test


@pytest.fixture(scope="module")
def separated():
    """4,000 cells of two groups; gene 0 tells them apart perfectly (|z| about 55, p = 0), gene 1 nearly
    (a little overlap), gene 2 not at all."""
    rng = np.random.default_rng(3)
    labels = np.repeat(["a", "b"], 2000)
    x = rng.uniform(0.1, 1.0, (4000, 3))
    x[2000:, 0] += 2.0
    x[2000:, 1] += 0.8
    return x.astype(np.float64), labels


def test_results_keep_log10_p_where_p_underflows(separated):
    x, labels = separated
    table = vesk.wilcoxon(x, labels, genes=["g0", "g1", "g2"], warn=False)
    obs = pd.DataFrame({"group": pd.Categorical(labels)}, index=[f"c{i}" for i in range(4000)])
    adata = anndata.AnnData(x, obs=obs, var=pd.DataFrame(index=["g0", "g1", "g2"]))
    vesk.rank_genes_groups(adata, "group", warn=False, method="wilcoxon")
    uns = adata.uns["rank_genes_groups"]
    for group in ("a", "b"):
        rows = table[table["group"] == group]
        assert rows.set_index("gene").loc["g0", "pvalue"] == 0  # a (lower) and b (higher) alike
        expected = exact_neg_log10_p(rows["z"].to_numpy(), "two-sided")
        np.testing.assert_allclose(rows["neg_log10_pvalue"], expected, rtol=1e-12, atol=1e-15)
        # uns: log10 p (not negated) beside pvals, in the same gene order; z from the float64 tests.
        order = list(uns["names"][group])
        by_gene = rows.set_index("gene").loc[order]
        np.testing.assert_allclose(-uns["pvals_log10"][group], by_gene["neg_log10_pvalue"], rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(
            -uns["pvals_adj_log10"][group], by_gene["neg_log10_pvalue_adj"], rtol=1e-12, atol=1e-15
        )
        assert np.isfinite(uns["pvals_adj_log10"][group]).all() and 0 in uns["pvals_adj"][group]


@pytest.mark.parametrize("alternative", ["two-sided", "greater", "less"])
def test_neg_log10_p_against_scipy(rng, alternative):
    z = np.concatenate([rng.normal(0, 3, 500), rng.uniform(-60, 60, 500)])
    tail = {
        "two-sided": lambda z: np.log(2) + stats.norm.logsf(np.abs(z)),
        "greater": stats.norm.logsf,
        "less": stats.norm.logcdf,
    }[alternative]
    with np.errstate(under="ignore"):
        p = np.exp(tail(z))
    got = neg_log10_p(p, z, alternative)
    assert np.all(np.isfinite(got))
    np.testing.assert_allclose(got, -tail(z) / np.log(10), rtol=1e-9, atol=1e-15)  # p near 1: p's rounding
    assert np.any(p == 0)  # the underflow path ran


def test_neg_log10_bh_against_scipy(rng):
    p = np.concatenate([rng.uniform(0, 1, 300), 10.0 ** -rng.uniform(0, 250, 100)])
    expected = -np.log10(stats.false_discovery_control(p))
    np.testing.assert_allclose(neg_log10_bh(-np.log10(p)), expected, rtol=1e-9, atol=1e-12)
    # Far below the smallest double the order is kept and the values stay finite.
    tiny = neg_log10_bh(np.array([400.0, 350.0, 0.5, np.nan]))
    assert tiny[0] > tiny[1] > 300 and tiny[2] >= 0 and np.isnan(tiny[3])
