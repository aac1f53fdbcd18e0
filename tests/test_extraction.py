"""Chunk extraction (chunk_and_fortranize_vesk) and scatter-add (add_at_vec_vesk)."""

import numpy as np
import pytest
from helpers import LAYOUTS, uintp

import vesk_backend as vb

F32 = np.float32


# -- chunk_and_fortranize_vesk ------------------------------------------------------------------------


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
