"""Argsort, in-place column sort and the rank and tie sums of two sorted samples."""

import numpy as np
import pytest
from scipy import stats

import vesk_backend as vb

# Sizes on both sides of the sorts' switches from a comparison sort to a radix sort (128 elements) and
# from 8-bit to 11-bit radix digits (2048).
SIZES = [0, 1, 2, 10, 127, 128, 129, 256, 2047, 2048, 5000]


def f32_bits(*words):
    return np.array(words, dtype=np.uint32).view(np.float32)


# NaN with the sign bit set and NaN with a payload: still NaN, whatever their bits.
ODD_NANS = f32_bits(0xFFC00000, 0x7FC00001)
DENORMAL = f32_bits(0x00000001)[0]
EDGE_VALUES = np.concatenate(
    [
        np.array(
            [
                -np.inf,
                np.inf,
                np.nan,
                -0.0,
                0.0,
                -1.0,
                1.0,
                np.finfo(np.float32).max,
                -np.finfo(np.float32).max,
                DENORMAL,
                -DENORMAL,
            ],
            dtype=np.float32,
        ),
        ODD_NANS,
    ]
)


def make_values(rng, kind, n):
    if kind == "distinct":
        return rng.standard_normal(n).astype(np.float32)
    if kind == "ties":
        return rng.integers(-3, 4, size=n).astype(np.float32)
    if kind == "all_equal":
        return np.full(n, 1.5, dtype=np.float32)
    if kind == "signed_zeros":
        return rng.choice(np.array([-0.0, 0.0, -2.0, 2.0], dtype=np.float32), size=n)
    if kind == "nan":
        x = rng.integers(-3, 4, size=n).astype(np.float32)
        x[rng.random(n) < 0.2] = np.nan
        return x
    if kind == "edge_values":
        return rng.choice(EDGE_VALUES, size=n)
    raise AssertionError(kind)


KINDS = ["distinct", "ties", "all_equal", "signed_zeros", "nan", "edge_values"]


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


# ---------------------------------------------------------------------------------------------- argsort


def test_argsort_keeps_equal_values_in_position_order():
    order = vb.argsort_vesk(np.array([2, 1, 2, 0], dtype=np.float32))
    assert order.dtype == np.uintp and order.ndim == 1
    assert order.tolist() == [3, 1, 0, 2]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", SIZES)
def test_argsort_matches_numpy_stable_argsort(rng, kind, n):
    x = make_values(rng, kind, n)
    before = x.copy()
    order = vb.argsort_vesk(x)
    assert order.dtype == np.uintp and order.shape == (n,)
    np.testing.assert_array_equal(order, np.argsort(x, kind="stable"))
    assert same_bits(x, before)


@pytest.mark.parametrize("n", [10, 127, 128, 129, 5000])
def test_argsort_ties_signed_zeros_and_all_nans_in_position_order(n):
    # Interleaved -0/+0 (and NaNs of different bits) must each form a single tie group.
    zeros = np.where(np.arange(n) % 2 == 0, np.float32(-0.0), np.float32(0.0)).astype(np.float32)
    assert vb.argsort_vesk(zeros).tolist() == list(range(n))
    nans = np.resize(np.concatenate([ODD_NANS, [np.nan]]).astype(np.float32), n)
    assert vb.argsort_vesk(nans).tolist() == list(range(n))
    # Negative NaN still sorts after every number, including +inf.
    mixed = np.resize(np.array([ODD_NANS[0], np.inf, -0.0, -np.inf, 0.0], dtype=np.float32), n)
    np.testing.assert_array_equal(vb.argsort_vesk(mixed), np.argsort(mixed, kind="stable"))


VIEWS = {
    "step 3": lambda base: base[::3],
    "reversed": lambda base: base[::-1],
    "reversed step 2": lambda base: base[-2::-2],
    "empty slice": lambda base: base[5:5],
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
@pytest.mark.parametrize("n", [100, 256, 900])
def test_argsort_of_strided_read_only_views(rng, view, n):
    base = make_values(rng, "edge_values", 3 * n)
    x = view(base)
    x.flags.writeable = False
    np.testing.assert_array_equal(vb.argsort_vesk(x), np.argsort(x, kind="stable"))


# -------------------------------------------------------------------------------- in-place column sort


def assert_columns_sorted_from(result, original):
    np.testing.assert_array_equal(result, np.sort(original, axis=0))
    # A permutation of each column: no value is altered, not even the bits of -0 or of a NaN.
    np.testing.assert_array_equal(np.sort(result.view(np.uint32), axis=0), np.sort(original.view(np.uint32), axis=0))


@pytest.mark.parametrize("kind", ["ties", "edge_values", "nan"])
@pytest.mark.parametrize("n_rows", [0, 2, 10, 127, 128, 129, 256, 5000])
def test_sort_fortran_matrix_matches_numpy(rng, kind, n_rows):
    x = np.asfortranarray(make_values(rng, kind, 3 * n_rows).reshape(n_rows, 3))
    original = x.copy()
    assert vb.sort_along_axis_0_inplace_vesk(x) is None
    assert_columns_sorted_from(x, original)


LAYOUTS = {
    "every second column": lambda f: f[:, ::2],
    "columns reversed": lambda f: f[:, ::-1],
    "row range": lambda f: f[3:-4, 1:],
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_sort_views_with_contiguous_columns_touches_only_the_view(rng, layout):
    base = np.asfortranarray(make_values(rng, "edge_values", 300 * 7).reshape(300, 7))
    x = layout(base)
    outside = np.ones(base.shape, dtype=bool)
    layout(outside)[...] = False
    original_view, original_base = x.copy(), base.copy()
    vb.sort_along_axis_0_inplace_vesk(x)
    assert_columns_sorted_from(x, original_view)
    assert same_bits(base[outside], original_base[outside])


NOT_COLUMN_CONTIGUOUS = {
    "C order": lambda a: np.ascontiguousarray(a),
    "C order, two rows": lambda a: np.ascontiguousarray(a[:2]),
    "every second row": lambda a: np.asfortranarray(a)[::2],
    "rows reversed": lambda a: np.asfortranarray(a)[::-1],
    "every second row, columns reversed": lambda a: np.asfortranarray(a)[1::2, ::-1],
}


@pytest.mark.parametrize("layout", NOT_COLUMN_CONTIGUOUS.values(), ids=NOT_COLUMN_CONTIGUOUS.keys())
def test_sort_refuses_non_contiguous_columns_and_leaves_matrix_unchanged(rng, layout):
    x = layout(make_values(rng, "edge_values", 40).reshape(8, 5))
    assert x.shape[0] > 1 and x.strides[0] != x.itemsize
    before = x.copy()
    with pytest.raises(ValueError) as info:
        vb.sort_along_axis_0_inplace_vesk(x)
    assert str(info.value) == "Columns must be contiguous data"
    assert same_bits(x, before)


TRIVIAL = {
    "one row, C order": lambda: np.array([[3.0, -1.0, np.nan, 0.0]], dtype=np.float32),
    "one row, columns reversed": lambda: np.array([[3.0, -1.0, np.nan, 0.0]], dtype=np.float32)[:, ::-1],
    "one row of a C matrix": lambda: np.arange(12, dtype=np.float32).reshape(3, 4)[1:2],
    "one element": lambda: np.array([[7.0]], dtype=np.float32),
    "no rows, C order": lambda: np.zeros((0, 4), dtype=np.float32),
    "no columns, C order": lambda: np.zeros((5, 0), dtype=np.float32),
    "no columns of a strided matrix": lambda: np.zeros((8, 3), dtype=np.float32)[::2, :0],
    # A single column is contiguous even in C order.
    "C order, one column": lambda: np.array([[2.0], [np.nan], [-1.0], [0.0]], dtype=np.float32),
}


@pytest.mark.parametrize("make", TRIVIAL.values(), ids=TRIVIAL.keys())
def test_sort_succeeds_whatever_the_strides_with_at_most_one_row_or_no_columns(make):
    x = make()
    original = x.copy()
    assert vb.sort_along_axis_0_inplace_vesk(x) is None
    assert_columns_sorted_from(x, original)


def test_sort_of_read_only_matrix_panics_and_leaves_it_unchanged():
    x = np.asfortranarray(np.array([[3.0, 1.0], [2.0, 0.0], [1.0, -1.0]], dtype=np.float32))
    x.flags.writeable = False
    with pytest.raises(vb.PanicException, match="NotWriteable$"):
        vb.sort_along_axis_0_inplace_vesk(x)
    np.testing.assert_array_equal(x, [[3, 1], [2, 0], [1, -1]])
    # Nothing stays registered: once writeable, the same matrix sorts.
    x.flags.writeable = True
    vb.sort_along_axis_0_inplace_vesk(x)
    np.testing.assert_array_equal(x, [[1, -1], [2, 0], [3, 1]])


# --------------------------------------------------------------------------------- rank and tie sums

NAN = np.nan


@pytest.mark.parametrize(
    "controls, target, expected",
    [
        ([1, 2], [3, 4], (7.0, 0.0)),
        ([3, 4], [1, 2], (3.0, 0.0)),
        ([1, 2, 2], [2, 3], (8.0, 24.0)),
        ([], [1, 2, 3], (6.0, 0.0)),
        ([], [1, 1, 2], (6.0, 6.0)),
        ([1, 1, 1, 2, 2], [], (0.0, 30.0)),
        ([], [], (0.0, 0.0)),
        ([1, 3], [2], (2.0, 0.0)),
        ([2], [1, 2, 2, 5], (1 + 3 * 2 + 5, 24.0)),
        # -0 and +0 tie, across and within the samples.
        ([-0.0], [0.0], (1.5, 6.0)),
        ([0.0, 1.0], [-0.0, -0.0], (4.0, 24.0)),
        ([-1.0, -0.0, 0.0], [0.0, -0.0, 5.0], (3.5 * 2 + 6, 60.0)),
        # NaN rank after every number and all NaN form one group.
        ([1, NAN], [NAN], (2.5, 6.0)),
        ([NAN, NAN], [1], (1.0, 6.0)),
        ([NAN], [NAN], (1.5, 6.0)),
        ([1, 2], [NAN, NAN], (7.0, 6.0)),
        ([NAN], [1, 2], (3.0, 0.0)),
        ([np.inf, NAN], [np.inf, NAN, NAN], (1.5 + 4 * 2, 6.0 + 24.0)),
    ],
)
def test_rank_sum_and_ties_examples(controls, target, expected):
    result = vb.rank_sum_and_ties_vesk(np.array(controls, dtype=np.float32), np.array(target, dtype=np.float32))
    assert type(result) is tuple and all(type(v) is float for v in result)
    assert result == expected


def reference_rank_sum_and_ties(controls, target):
    """Rank sum of target and tie sum from scipy's rankdata, with all NaN ranked as one last group."""
    pooled = np.concatenate([controls, target]).astype(np.float64)
    pooled[pooled == np.inf] = 1e300  # above every float32, below the NaN stand-in
    pooled[np.isnan(pooled)] = np.inf
    rank_sum = float(stats.rankdata(pooled)[len(controls) :].sum())
    _, counts = np.unique(pooled, return_counts=True)
    tie_sum = float(sum(int(t) ** 3 - int(t) for t in counts))
    return rank_sum, tie_sum


POOLS = {
    "integers 0..9": np.arange(10, dtype=np.float32),
    "few values": np.array([0.0, 1.0, 2.0], dtype=np.float32),
    "edge_values": EDGE_VALUES,
    "integers and NaN": np.array([0, 1, 2, 3, NAN, NAN], dtype=np.float32),
    "signed zeros": np.array([-0.0, 0.0, 1.0], dtype=np.float32),
}


@pytest.mark.parametrize("pool", POOLS.values(), ids=POOLS.keys())
@pytest.mark.parametrize("sizes", [(0, 7), (7, 0), (1, 1), (3, 8), (60, 45), (300, 257), (2000, 1500)])
def test_rank_sum_and_ties_match_rankdata(rng, pool, sizes):
    for _ in range(5):
        controls = np.sort(rng.choice(pool, size=sizes[0]))
        target = np.sort(rng.choice(pool, size=sizes[1]))
        assert vb.rank_sum_and_ties_vesk(controls, target) == reference_rank_sum_and_ties(controls, target)


@pytest.mark.parametrize("same_array", [False, True])
def test_rank_sum_and_ties_of_strided_read_only_views(rng, same_array):
    controls = np.sort(rng.integers(0, 6, size=600).astype(np.float32))
    target = controls if same_array else np.sort(rng.integers(0, 6, size=450).astype(np.float32))
    controls_desc, target_desc = controls[::-1].copy(), target[::-1].copy()
    for array in (controls, target, controls_desc, target_desc):
        array.flags.writeable = False
    views = [
        (controls, target),
        (controls[::3], target[1::2]),
        (controls_desc[::-1], target_desc[::-2]),  # ascending views with negative strides
        (controls[::7], target_desc[::-1]),
    ]
    for c, t in views:
        expected = reference_rank_sum_and_ties(c, t)
        assert vb.rank_sum_and_ties_vesk(c, t) == expected
        assert vb.rank_sum_and_ties_vesk(np.ascontiguousarray(c), np.ascontiguousarray(t)) == expected


@pytest.mark.parametrize("t", [2000, 416134])
@pytest.mark.parametrize("split", [0.0, 0.5, 1.0])
def test_tie_sum_of_one_large_group_is_exact(t, split):
    # For t = 416134, t*t*t - t evaluated in doubles rounds differently from the exact integer.
    n_ref = int(t * split)
    n_tgt = t - n_ref
    controls = np.full(n_ref, 4.0, dtype=np.float32)
    target = np.full(n_tgt, 4.0, dtype=np.float32)
    rank_sum, tie_sum = vb.rank_sum_and_ties_vesk(controls, target)
    assert tie_sum == float(t**3 - t)
    assert rank_sum == (t + 1) / 2 * n_tgt


@pytest.mark.parametrize(
    "function, args, name",
    [
        (vb.argsort_vesk, (np.zeros(3, dtype=np.float64),), "x"),
        (vb.argsort_vesk, (np.zeros((3, 1), dtype=np.float32),), "x"),
        (vb.argsort_vesk, (np.zeros(3, dtype=">f4"),), "x"),
        (vb.argsort_vesk, ([1.0, 2.0],), "x"),
        (vb.sort_along_axis_0_inplace_vesk, (np.zeros((3, 2), dtype=np.float64, order="F"),), "x"),
        (vb.sort_along_axis_0_inplace_vesk, (np.zeros(3, dtype=np.float32),), "x"),
        (vb.rank_sum_and_ties_vesk, (np.zeros(3, dtype=np.float64), np.zeros(2, dtype=np.float32)), "controls"),
        (vb.rank_sum_and_ties_vesk, (np.zeros(3, dtype=np.float32), np.zeros((2, 1), dtype=np.float32)), "target"),
        (vb.rank_sum_and_ties_vesk, (np.zeros(3, dtype=np.float32), np.zeros(2, dtype=np.int32)), "target"),
    ],
)
def test_wrong_array_types_are_refused_without_casting(function, args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        function(*args)
