"""P-values of U statistics and the complementary error function, against SciPy."""

import math

import numpy as np
import pytest
import reference
from helpers import ALTERNATIVES
from scipy import special, stats

import vesk_backend as vb


@pytest.mark.parametrize("alternative", ALTERNATIVES)
@pytest.mark.parametrize("contin_corr", [0.0, 0.5])
@pytest.mark.parametrize("tie_correct", [False, True])
def test_matches_normal_approximation_on_random_inputs(rng, alternative, contin_corr, tie_correct):
    for _ in range(300):
        n_ref, n_tgt = (int(v) for v in rng.integers(1, 5000, size=2))
        n = n_ref + n_tgt
        mu = n_ref * n_tgt * 0.5
        U = float(rng.uniform(0, n_ref * n_tgt))
        tie_sum = float(rng.uniform(0, 0.9) * (n**3 - n)) if tie_correct else 0.0
        p, z = vb.compute_pvalue_vesk(n_ref, n_tgt, n, tie_sum, U, mu, contin_corr, alternative)
        p_ref, z_ref = reference.pvalue(n_ref, n_tgt, n, tie_sum, U, mu, contin_corr, alternative)
        assert z == pytest.approx(z_ref, rel=1e-12, abs=1e-300)
        assert p == pytest.approx(p_ref, rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("alternative", ALTERNATIVES)
@pytest.mark.parametrize("use_continuity", [False, True])
def test_matches_mannwhitneyu_from_ranked_samples(rng, alternative, use_continuity):
    for _ in range(50):
        controls = rng.integers(0, 8, size=rng.integers(2, 60)).astype(float)
        target = rng.integers(0, 10, size=rng.integers(2, 60)).astype(float)
        ranks = stats.rankdata(np.concatenate([controls, target]))
        _, tie_sizes = np.unique(np.concatenate([controls, target]), return_counts=True)
        tie_sum = float(np.sum(tie_sizes.astype(float) ** 3 - tie_sizes))
        n_ref, n_tgt = len(controls), len(target)
        U = ranks[n_ref:].sum() - n_tgt * (n_tgt + 1) / 2
        p, _ = vb.compute_pvalue_vesk(
            n_ref, n_tgt, n_ref + n_tgt, tie_sum, U, n_ref * n_tgt / 2, 0.5 if use_continuity else 0.0, alternative
        )
        expected = stats.mannwhitneyu(
            target, controls, use_continuity=use_continuity, alternative=alternative, method="asymptotic"
        )
        assert U == expected.statistic
        assert p == pytest.approx(expected.pvalue, rel=1e-12)


def test_zero_tie_factor_short_circuits():
    assert vb.compute_pvalue_vesk(5, 5, 10, 990.0, 20.0, 12.5, 0.5, "two-sided") == (1.0, 0.0)


@pytest.mark.parametrize("n, raises", [(0, False), (1, False), (2, True)])
def test_alternative_is_read_only_past_the_tie_factor(n, raises):
    args = (1, 1, n, 0.0, 1.0, 0.5, 0.0, "bogus")
    if raises:
        with pytest.raises(ValueError, match=r"^Invalid alternative: received bogus\.$"):
            vb.compute_pvalue_vesk(*args)
    else:
        assert vb.compute_pvalue_vesk(*args) == (1.0, 0.0)


@pytest.mark.parametrize("text", ["Two-sided", "two_sided", " less", "less ", "GREATER", "", "two-sided\0"])
def test_respelled_alternatives_are_unrecognised(text):
    with pytest.raises(ValueError) as info:
        vb.compute_pvalue_vesk(3, 4, 7, 0.0, 5.0, 6.0, 0.0, text)
    assert str(info.value) == f"Invalid alternative: received {text}."


def test_two_sided_zero_difference_subtracts_the_correction():
    sigma = math.sqrt(3 * 4 * 8 / 12.0)
    p, z = vb.compute_pvalue_vesk(3, 4, 7, 0.0, 6.0, 6.0, 0.5, "two-sided")
    assert z == -0.5 / sigma
    assert p == special.erfc(0.5 / sigma / math.sqrt(2)) < 1.0
    # A negative zero difference takes the other sign.
    p_neg, z_neg = vb.compute_pvalue_vesk(3, 4, 7, 0.0, -0.0, 0.0, 0.5, "two-sided")
    assert z_neg == 0.5 / sigma and p_neg == p


def test_one_sided_pvalues_complement_and_two_sided_doubles_the_smaller():
    args = (6, 9, 15, 0.0, 40.0, 27.0, 0.0)
    greater, _ = vb.compute_pvalue_vesk(*args, "greater")
    less, _ = vb.compute_pvalue_vesk(*args, "less")
    two_sided, _ = vb.compute_pvalue_vesk(*args, "two-sided")
    assert greater + less == pytest.approx(1.0, rel=1e-15)
    assert two_sided == pytest.approx(2 * min(greater, less), rel=1e-15)


@pytest.mark.parametrize(
    "U, contin_corr, alternative, expected_p, expected_z",
    [
        (3.0, 0.0, "two-sided", 0.0, math.inf),
        (3.0, 0.0, "greater", 0.0, math.inf),
        (3.0, 0.0, "less", 1.0, math.inf),
        (-3.0, 0.0, "two-sided", 0.0, -math.inf),
        (0.0, 0.0, "two-sided", math.nan, math.nan),  # 0 / 0
    ],
)
def test_empty_sample_divides_by_zero_sigma(U, contin_corr, alternative, expected_p, expected_z):
    p, z = vb.compute_pvalue_vesk(0, 5, 5, 0.0, U, 0.0, contin_corr, alternative)
    np.testing.assert_equal([p, z], [expected_p, expected_z])


@pytest.mark.parametrize("alternative", ALTERNATIVES)
@pytest.mark.parametrize("field", ["U", "mu", "contin_corr"])
def test_nan_propagates(alternative, field):
    args = dict(n_ref=4, n_tgt=4, n=8, tie_sum=0.0, U=3.0, mu=8.0, contin_corr=0.5, alternative=alternative)
    args[field] = math.nan
    p, z = vb.compute_pvalue_vesk(**args)
    assert math.isnan(p) and math.isnan(z)


def test_nan_tie_sum_fails_the_tie_factor():
    assert vb.compute_pvalue_vesk(4, 4, 8, math.nan, 3.0, 8.0, 0.5, "bogus") == (1.0, 0.0)


def test_erfc_is_the_two_sided_normal_tail(rng):
    assert vb.erfc_vesk(0.0) == 1.0
    assert vb.erfc_vesk(1.959963984540054) == pytest.approx(0.05, rel=1e-14)
    for x in rng.normal(scale=10, size=500):
        assert vb.erfc_vesk(x) == pytest.approx(special.erfc(x / math.sqrt(2)), rel=1e-12, abs=1e-300)
    assert vb.erfc_vesk(math.inf) == 0.0 and vb.erfc_vesk(-math.inf) == 2.0
    assert math.isnan(vb.erfc_vesk(math.nan))
