"""Fold changes: dense_fold_change_vesk and fold_change_from_summed_expr_vesk, against NumPy group means."""

from types import SimpleNamespace

import numpy as np
import pytest
from helpers import LAYOUTS, uintp
from reference import EPS, make_groups

import vesk_backend as vb


def expected_fold_changes(x, labels, ref, is_log1p, exp_post_agg):
    x = x.astype(np.float64)
    labels = np.asarray(labels)
    groups = int(labels.max()) + 1
    values = np.expm1(x) if is_log1p and not exp_post_agg else x
    sums = np.stack([values[labels == g].sum(axis=0) for g in range(groups)])
    sizes = np.bincount(labels, minlength=groups).astype(float)[:, None]
    f = np.expm1 if is_log1p and exp_post_agg else (lambda v: v)
    means = sums / sizes
    if ref == -1:
        rest = (sums.sum(axis=0) - sums) / (sizes.sum() - sizes)
    else:
        rest = means[ref]
    return (f(means) + EPS) / (f(rest) + EPS)


@pytest.mark.parametrize("ref", [-1, 0, 2])
@pytest.mark.parametrize("is_log1p, exp_post_agg", [(False, False), (False, True), (True, False), (True, True)])
def test_dense_fold_change_matches_numpy_means(rng, ref, is_log1p, exp_post_agg):
    labels = rng.integers(0, 4, size=60)
    labels[:4] = [0, 1, 2, 3]
    x = np.log1p(rng.poisson(2.0, size=(60, 5))).astype(np.float64)
    for layout in LAYOUTS.values():
        fc = vb.dense_fold_change_vesk(layout(x), make_groups(labels, ref=ref), is_log1p, exp_post_agg)
        assert fc.shape == (4, 5) and fc.dtype == np.float64
        np.testing.assert_allclose(fc, expected_fold_changes(x, labels, ref, is_log1p, exp_post_agg), rtol=1e-12)


def test_fold_change_edge_values():
    zeros = np.zeros((4, 2))
    np.testing.assert_array_equal(vb.dense_fold_change_vesk(zeros, make_groups([0, 0, 1, 1]), False, False), 1.0)
    # A group holding every cell has no rest: 0 / 0.
    fc = vb.dense_fold_change_vesk(np.ones((3, 1)), make_groups([0, 0, 0]), False, False)
    assert np.isnan(fc).all()
    # An empty group (size 0 in counts) has no mean.
    grpc = make_groups([0, 0, 2, 2], ref=0)
    fc = vb.dense_fold_change_vesk(np.ones((4, 1)), grpc, False, False)
    assert fc[0, 0] == 1.0 and np.isnan(fc[1, 0]) and fc[2, 0] == 1.0


def test_exp_post_agg_changes_nothing_without_log1p(rng):
    x = rng.random((10, 3))
    grpc = make_groups(rng.integers(0, 2, size=10) | np.array([0, 1] + [0] * 8))
    np.testing.assert_array_equal(
        vb.dense_fold_change_vesk(x, grpc, False, False), vb.dense_fold_change_vesk(x, grpc, False, True)
    )


def test_dense_fold_change_without_cells_or_groups():
    grpc = SimpleNamespace(
        encoded_groups=uintp(), counts=uintp(2, 0), indices=uintp(), indptr=uintp(0, 2, 2), encoded_ref_group=-1
    )
    fc = vb.dense_fold_change_vesk(np.zeros((0, 2)), grpc, False, False)
    assert fc.shape == (2, 2) and np.isnan(fc).all()


@pytest.mark.parametrize(
    "codes, counts, ref, n_rows, error, message",
    [
        ([], [1], -1, 2, ValueError, "Non null number of cells but no groups indicated."),
        ([0, 2], [1, 1], -1, 2, ValueError, "Encoded groups max to 2 but only 2 distinct groups recorded."),
        # Codes beyond the last row are checked too.
        ([0, 1, 2], [1, 1], -1, 2, ValueError, "Encoded groups max to 2 but only 2 distinct groups recorded."),
        ([0, 1], [1, 1], -2, 2, ValueError, "Encoded ref group can not be negative. Received -2."),
        ([0, 1], [1, 1], 2, 2, vb.PanicException, "assertion failed: index < dim"),
        ([0], [1, 1], -1, 2, vb.PanicException, ""),  # fewer codes than rows
    ],
)
def test_dense_fold_change_errors(codes, counts, ref, n_rows, error, message):
    grpc = SimpleNamespace(
        encoded_groups=np.array(codes, np.uintp),
        counts=np.array(counts, np.uintp),
        indices=uintp(),
        indptr=uintp(0),
        encoded_ref_group=ref,
    )
    with pytest.raises(error) as info:
        vb.dense_fold_change_vesk(np.ones((n_rows, 3)), grpc, False, False)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("ref", [-1, 1])
@pytest.mark.parametrize("exp_post_agg", [False, True])
def test_fold_change_from_summed_expr(rng, ref, exp_post_agg):
    summed = rng.random((3, 4)) * 5
    original = summed.copy()
    grpc = make_groups([0, 0, 1, 2, 2, 2], ref=ref)
    sizes = np.array([2.0, 1.0, 3.0])[:, None]
    f = np.expm1 if exp_post_agg else (lambda v: v)
    means = summed / sizes
    comparison = (summed.sum(axis=0) - summed) / (6 - sizes) if ref == -1 else means[ref]
    expected = (f(means) + EPS) / (f(comparison) + EPS)
    out = vb.fold_change_from_summed_expr_vesk(np.asfortranarray(summed)[:, ::1], grpc, exp_post_agg)
    np.testing.assert_allclose(out, expected, rtol=1e-13)
    np.testing.assert_array_equal(summed, original)


def test_fold_change_from_summed_expr_broadcasts_a_single_row():
    grpc = make_groups([0, 1, 1, 2, 2, 2])
    one_row = np.array([[6.0, 12.0]])
    out = vb.fold_change_from_summed_expr_vesk(one_row, grpc, False)
    assert out.shape == (3, 2)
    # The single row is every group's sum, and also the only row of the column totals.
    np.testing.assert_allclose(out[:, 1], (12.0 / np.array([1, 2, 3]) + EPS) / (0.0 + EPS))
    with pytest.raises(vb.PanicException):
        vb.fold_change_from_summed_expr_vesk(np.ones((2, 2)), grpc, False)
