"""The dense one-vs-reference Mann-Whitney kernel on column-sorted float32 samples."""

import math

import numpy as np
import pytest
from helpers import ALTERNATIVES
from scipy import stats

import vesk_backend as vb


def kernel(controls, target, use_continuity=False, tie_correct=True, alternative="two-sided"):
    return vb.dense_ovo_kernel_vesk(controls, target, use_continuity, tie_correct, alternative)


def sorted_columns(rng, n_rows, n_cols, high=10):
    """Tie-heavy integer data, each column sorted ascending."""
    return np.sort(rng.integers(0, high, size=(n_rows, n_cols)).astype(np.float32), axis=0)


def normal_pvalue(U, n_ref, n_tgt, contin_corr, alternative, tie_sum=0.0):
    """Normal approximation of the target's U statistic, written with scipy.stats.norm."""
    n = n_ref + n_tgt
    tau = 1.0 - tie_sum / ((n + 1) * n * (n - 1)) if tie_sum else 1.0
    with np.errstate(divide="ignore", invalid="ignore"):
        sigma = np.sqrt(np.float64(n_ref * n_tgt * (n + 1) / 12.0 * tau))
        d = np.float64(U - n_ref * n_tgt / 2.0)
        if alternative == "two-sided":
            z = (d - math.copysign(contin_corr, d)) / sigma
            return 2.0 * stats.norm.sf(abs(z))
        if alternative == "greater":
            return stats.norm.sf((d - contin_corr) / sigma)
        return stats.norm.cdf((d + contin_corr) / sigma)


def tie_sums(controls, target):
    sums = []
    for j in range(controls.shape[1]):
        _, counts = np.unique(np.concatenate([controls[:, j], target[:, j]]), return_counts=True)
        sums.append(float(np.sum(counts.astype(float) ** 3 - counts)))
    return sums


# Memory layouts that keep the values of a matrix.
def c_order(a):
    return np.ascontiguousarray(a)


def f_order(a):
    return np.asfortranarray(a)


def strided(a):
    big = np.full((2 * a.shape[0] + 1, 3 * a.shape[1] + 2), np.nan, dtype=np.float32)
    big[1::2, 2::3] = a
    return big[1::2, 2::3]


def negative_strides(a):
    return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]


LAYOUT_PAIRS = [
    (c_order, c_order),
    (f_order, f_order),
    (c_order, f_order),
    (strided, negative_strides),
    (negative_strides, strided),
]


def test_two_samples_without_overlap():
    controls = np.array([[1.0], [2.0]], dtype=np.float32)
    target = np.array([[3.0], [4.0]], dtype=np.float32)
    z = 2.0 / math.sqrt(5.0 / 3.0)
    two_sided = math.erfc(z / math.sqrt(2.0))
    assert two_sided == pytest.approx(0.1213, abs=1e-4)
    for alternative, expected in [("two-sided", two_sided), ("greater", two_sided / 2), ("less", 1 - two_sided / 2)]:
        p, U = kernel(controls, target, False, False, alternative)
        assert U.tolist() == [4.0]
        assert p[0] == pytest.approx(expected, rel=1e-14)
    # Swapping the samples gives the target no winning pair.
    p, U = kernel(target, controls, False, False, "greater")
    assert U.tolist() == [0.0]
    assert p[0] == pytest.approx(1 - two_sided / 2, rel=1e-14)


@pytest.mark.parametrize("layouts", LAYOUT_PAIRS, ids=lambda pair: "-".join(f.__name__ for f in pair))
@pytest.mark.parametrize("sizes", [(1, 7), (6, 1), (5, 3), (12, 30), (80, 45), (300, 257)])
@pytest.mark.parametrize("use_continuity", [False, True])
@pytest.mark.parametrize("alternative", ALTERNATIVES)
def test_matches_scipy_mannwhitneyu(rng, layouts, sizes, use_continuity, alternative):
    n_ref, n_tgt = sizes
    controls = sorted_columns(rng, n_ref, 6)
    target = sorted_columns(rng, n_tgt, 6)
    p, U = kernel(layouts[0](controls), layouts[1](target), use_continuity, True, alternative)
    expected = stats.mannwhitneyu(
        target.astype(np.float64),
        controls.astype(np.float64),
        axis=0,
        use_continuity=use_continuity,
        alternative=alternative,
        method="asymptotic",
    )
    np.testing.assert_array_equal(U, expected.statistic)
    expected_p = np.array(expected.pvalue)
    if alternative == "two-sided" and use_continuity:
        # At U == mu SciPy clips 2 * sf(-0.5 / sigma) to 1; here the correction is applied toward
        # zero difference as for any U >= mu, so p = 2 * sf(0.5 / sigma) < 1.
        at_mean = U == n_ref * n_tgt / 2
        for j in np.flatnonzero(at_mean):
            expected_p[j] = normal_pvalue(U[j], n_ref, n_tgt, 0.5, alternative, tie_sums(controls, target)[j])
            assert expected_p[j] < 1.0
    np.testing.assert_allclose(p, expected_p, rtol=1e-12, atol=0)


@pytest.mark.parametrize("sizes", [(1, 2), (9, 4), (40, 70), (300, 257)])
@pytest.mark.parametrize("use_continuity", [False, True])
@pytest.mark.parametrize("alternative", ALTERNATIVES)
def test_without_tie_correction_matches_plain_normal_approximation(rng, sizes, use_continuity, alternative):
    n_ref, n_tgt = sizes
    controls = sorted_columns(rng, n_ref, 5, high=4)
    target = sorted_columns(rng, n_tgt, 5, high=4)
    p, U = kernel(controls, target, use_continuity, False, alternative)
    expected_U = stats.mannwhitneyu(
        target.astype(np.float64), controls.astype(np.float64), axis=0, method="asymptotic"
    ).statistic
    np.testing.assert_array_equal(U, expected_U)
    contin_corr = 0.5 if use_continuity else 0.0
    expected = [normal_pvalue(u, n_ref, n_tgt, contin_corr, alternative) for u in expected_U]
    np.testing.assert_allclose(p, expected, rtol=1e-12, atol=0)


def test_results_are_new_float64_arrays_and_inputs_stay_untouched(rng):
    controls = sorted_columns(rng, 20, 4)
    target = sorted_columns(rng, 15, 4)
    controls.flags.writeable = False
    target.flags.writeable = False
    before = controls.copy(), target.copy()
    p, U = kernel(controls, target)
    for result in (p, U):
        assert result.dtype == np.float64 and result.shape == (4,)
        assert result.flags.c_contiguous and result.flags.writeable
        assert not np.shares_memory(result, controls) and not np.shares_memory(result, target)
    assert not np.shares_memory(p, U)
    np.testing.assert_array_equal(controls, before[0])
    np.testing.assert_array_equal(target, before[1])


@pytest.mark.parametrize("tie_correct", [False, True])
def test_same_array_as_both_samples_sits_at_the_mean(rng, tie_correct):
    x = sorted_columns(rng, 25, 5)
    p, U = kernel(x, x, False, tie_correct, "two-sided")
    np.testing.assert_array_equal(U, np.full(5, 25 * 25 / 2))
    np.testing.assert_array_equal(p, np.ones(5))


@pytest.mark.parametrize("use_continuity", [False, True])
@pytest.mark.parametrize("alternative", ALTERNATIVES)
def test_identical_constant_column_with_tie_correction_gives_p_one(rng, use_continuity, alternative):
    controls = np.full((7, 2), 3.0, dtype=np.float32)
    target = np.full((4, 2), 3.0, dtype=np.float32)
    controls[:, 1] = np.arange(7)  # a second, ordinary column alongside
    p, U = kernel(controls, target, use_continuity, True, alternative)
    assert U[0] == 7 * 4 / 2 and p[0] == 1.0
    assert U[1] == 4 * 3.5  # target's 3s beat 0..2 and tie with the control's 3
    assert 0.0 < p[1] <= 1.0


def test_extra_target_columns_are_ignored(rng):
    controls = sorted_columns(rng, 10, 3)
    target = sorted_columns(rng, 8, 5)
    p, U = kernel(controls, target)
    assert p.shape == U.shape == (3,)
    p_cut, U_cut = kernel(controls, np.ascontiguousarray(target[:, :3]))
    np.testing.assert_array_equal(U, U_cut)
    np.testing.assert_array_equal(p, p_cut)


@pytest.mark.parametrize("n_target_cols", [0, 2])
def test_fewer_target_columns_panics(rng, n_target_cols):
    controls = sorted_columns(rng, 10, 3)
    target = sorted_columns(rng, 8, n_target_cols)
    with pytest.raises(vb.PanicException, match="assertion failed: index < dim"):
        kernel(controls, target)
    # The failed call leaves nothing registered.
    kernel(controls, sorted_columns(rng, 8, 3))


@pytest.mark.parametrize(
    "shapes",
    [((0, 3), (6, 3)), ((6, 3), (0, 3)), ((0, 3), (0, 4))],
    ids=["no control rows", "no target rows", "both empty"],
)
@pytest.mark.parametrize("use_continuity", [False, True])
@pytest.mark.parametrize("alternative", ALTERNATIVES)
def test_empty_sample_gives_zero_U(rng, shapes, use_continuity, alternative):
    (n_ref, _), (n_tgt, _) = shapes
    # Distinct values: no tie correction reduces the variance below zero pairs.
    controls = np.tile(np.arange(n_ref, dtype=np.float32)[:, None], (1, shapes[0][1]))
    target = np.tile(np.arange(n_tgt, dtype=np.float32)[:, None] + 0.5, (1, shapes[1][1]))
    p, U = kernel(controls, target, use_continuity, False, alternative)
    np.testing.assert_array_equal(U, np.zeros(3))
    if n_ref + n_tgt >= 2:
        # sigma = 0: p follows the division by zero (0/0 is NaN, a corrected difference is infinite).
        expected = normal_pvalue(0.0, n_ref, n_tgt, 0.5 if use_continuity else 0.0, alternative)
        np.testing.assert_array_equal(p, np.full(3, expected))
    else:
        np.testing.assert_array_equal(p, np.ones(3))  # n < 2: the tie factor is undefined


@pytest.mark.parametrize(
    "controls, target, raises",
    [
        (np.zeros((4, 0)), np.zeros((3, 0)), False),
        (np.zeros((4, 0)), np.zeros((3, 2)), False),
        (np.arange(4.0)[:, None], np.arange(3.0)[:, None], True),
        # An identical constant column has no variance left, so the alternative is never read there ...
        (np.full((4, 1), 2.0), np.full((3, 1), 2.0), False),
        # ... but it is at the next ordinary column.
        (np.c_[np.full(4, 2.0), np.arange(4.0)], np.full((3, 2), 2.0), True),
    ],
)
@pytest.mark.parametrize("alternative", ["bogus", "Two-sided", "two_sided", "less ", ""])
def test_unknown_alternative(controls, target, raises, alternative):
    controls, target = controls.astype(np.float32), target.astype(np.float32)
    if raises:
        with pytest.raises(ValueError) as info:
            kernel(controls, target, False, True, alternative)
        assert str(info.value) == f"Invalid alternative: received {alternative}."
    else:
        p, U = kernel(controls, target, False, True, alternative)
        assert p.dtype == U.dtype == np.float64
        assert p.shape == U.shape == (controls.shape[1],)
        np.testing.assert_array_equal(p, np.ones(controls.shape[1]))


def test_flags_accept_numpy_bools_and_keywords_in_any_order(rng):
    controls = sorted_columns(rng, 9, 3)
    target = sorted_columns(rng, 11, 3)
    expected = kernel(controls, target, True, False, "less")
    results = [
        vb.dense_ovo_kernel_vesk(controls, target, np.bool_(True), np.bool_(False), "less"),
        vb.dense_ovo_kernel_vesk(
            alternative="less", tie_correct=False, use_continuity=True, sorted_tgt=target, sorted_controls=controls
        ),
    ]
    for p, U in results:
        np.testing.assert_array_equal(p, expected[0])
        np.testing.assert_array_equal(U, expected[1])


F32 = np.zeros((3, 2), dtype=np.float32)


@pytest.mark.parametrize(
    "args, name",
    [
        ((F32, F32, 1, False, "less"), "use_continuity"),
        ((F32, F32, True, 0, "less"), "tie_correct"),
        ((F32, F32, None, False, "less"), "use_continuity"),
        ((F32, F32, True, False, b"less"), "alternative"),
        ((F32.astype(np.float64), F32, True, False, "less"), "sorted_controls"),
        ((F32, F32[:, 0], True, False, "less"), "sorted_tgt"),
        ((F32, F32.astype(">f4"), True, False, "less"), "sorted_tgt"),
        ((F32.tolist(), F32, True, False, "less"), "sorted_controls"),
    ],
)
def test_argument_type_errors(args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        vb.dense_ovo_kernel_vesk(*args)
