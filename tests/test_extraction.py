"""Chunk extraction, scatter-add and fold changes."""

from types import SimpleNamespace

import numpy as np
import pytest
from reference import make_groups

import vesk_backend as vb

F32 = np.float32
EPS = 1e-9


def uintp(*values):
    return np.array(values, dtype=np.uintp)


# -- chunk_and_fortranize_vesk ------------------------------------------------------------------------

LAYOUTS = {
    "C": lambda a: np.ascontiguousarray(a),
    "F": lambda a: np.asfortranarray(a),
    "strided": lambda a: np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)[::2, ::3],
    "reversed": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize(
    "lb, ub, rows",
    [(0, 7, None), (2, 5, None), (3, 3, None), (1, 6, uintp(4, 0, 4, 2)), (0, 7, uintp()), (6, 7, uintp(5))],
)
def test_chunk_and_fortranize_copies_the_chunk_column_major(rng, layout, lb, ub, rows):
    x = rng.random((6, 7), dtype=F32)
    out = vb.chunk_and_fortranize_vesk(LAYOUTS[layout](x), lb, ub, rows)
    expected = x[:, lb:ub] if rows is None else x[rows.astype(np.intp), lb:ub]
    assert out.dtype == F32 and out.flags.f_contiguous and out.flags.owndata
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(
    "shape, lb, ub, rows, message",
    [
        ((3, 4), 0, 5, None, "Chunk upper bound 5 is larger than the number of columns 4"),
        ((3, 4), 0, 4, uintp(0, 3), "Indices are out of bounds: 3 is bigger than 3"),
        ((0, 4), 0, 4, uintp(0), "Indices are out of bounds: 0 is bigger than 0"),
        ((3, 4), 1, 2, uintp(0, 1, 2, 0)[::2], "Group indices must be mem-contiguous"),
        ((3, 4), 1, 2, uintp(0, 1)[::-1], "Group indices must be mem-contiguous"),
        # The range check reads the selection with its stride and comes first.
        ((3, 4), 1, 2, uintp(0, 9, 7, 9)[::2], "Indices are out of bounds: 7 is bigger than 3"),
        # The bound check comes before the selection check.
        ((3, 4), 0, 9, uintp(5), "Chunk upper bound 9 is larger than the number of columns 4"),
    ],
)
def test_chunk_and_fortranize_errors(shape, lb, ub, rows, message):
    with pytest.raises(ValueError) as info:
        vb.chunk_and_fortranize_vesk(np.zeros(shape, F32), lb, ub, rows)
    assert str(info.value) == message


def test_chunk_and_fortranize_edge_shapes():
    x = np.zeros((0, 3), F32)
    assert vb.chunk_and_fortranize_vesk(x, 0, 3, uintp()).shape == (0, 3)
    assert vb.chunk_and_fortranize_vesk(np.zeros((4, 3), F32), 1, 1, None).shape == (4, 0)
    assert vb.chunk_and_fortranize_vesk(np.zeros((4, 3), F32), 1, 1, uintp(1)[::1]).shape == (1, 0)


@pytest.mark.parametrize("rows", [None, uintp(), uintp(0, 1)])
@pytest.mark.parametrize("n_rows", [0, 3])
def test_chunk_bounds_in_the_wrong_order_abort(rows, n_rows):
    if rows is not None and len(rows) and n_rows == 0:
        rows = uintp()
    with pytest.raises(vb.PanicException):
        vb.chunk_and_fortranize_vesk(np.zeros((n_rows, 4), F32), 3, 1, rows)


def test_chunk_and_fortranize_refuses_float64():
    with pytest.raises(TypeError, match="^argument 'x': "):
        vb.chunk_and_fortranize_vesk(np.zeros((2, 2)), 0, 2, None)
    with pytest.raises(TypeError, match="^argument 'indices': "):
        vb.chunk_and_fortranize_vesk(np.zeros((2, 2), F32), 0, 2, np.array([0], dtype=np.int64))


# -- add_at_vec_vesk ---------------------------------------------------------------------------------


def test_add_at_accumulates_repeats_in_float32_order():
    a, b, c = F32(1e8), F32(3.0), F32(0.25)
    x = np.array([F32(1.0), F32(-1e8)], dtype=F32)
    assert vb.add_at_vec_vesk(x, np.array([a, b, c], F32), uintp(1, 1, 0)) is None
    assert x[1] == (F32(-1e8) + a) + b
    assert x[0] == F32(1.0) + c


def test_add_at_matches_numpy_on_strided_views(rng):
    x = rng.random(50, dtype=F32)
    expected = x.copy()
    y = rng.random(200, dtype=F32)[::2]
    idx = rng.integers(0, 50, size=200).astype(np.uintp)[::-2]
    np.add.at(expected, idx.astype(np.intp), y)
    vb.add_at_vec_vesk(x, y, idx)
    np.testing.assert_array_equal(x, expected)


@pytest.mark.parametrize(
    "x_len, y, indices, message",
    [
        (3, [1.0], [], "Indices is empty but not values."),
        (3, [1.0, 2.0], [0, 3], "Out-of-bound error: 3 is not smaller than 3"),
        (3, [1.0, 2.0], [5, 0, 1], "Out-of-bound error: 5 is not smaller than 3"),  # range before sizes
        (3, [1.0, 2.0, 3.0], [0, 1], "Values and indices have different sizes: 3 and 2"),
        (0, [1.0], [0], "Out-of-bound error: 0 is not smaller than 0"),
    ],
)
def test_add_at_errors_leave_x_unchanged(x_len, y, indices, message):
    x = np.arange(x_len, dtype=F32)
    with pytest.raises(ValueError) as info:
        vb.add_at_vec_vesk(x, np.array(y, F32), np.array(indices, np.uintp))
    assert str(info.value) == message
    np.testing.assert_array_equal(x, np.arange(x_len, dtype=F32))


def test_add_at_with_nothing_to_add():
    for x in (np.zeros(0, F32), np.ones(2, F32)):
        before = x.copy()
        assert vb.add_at_vec_vesk(x, np.zeros(0, F32), uintp()) is None
        np.testing.assert_array_equal(x, before)


# -- fold changes ------------------------------------------------------------------------------------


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
