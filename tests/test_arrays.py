"""NumPy array arguments: matching without casting or copying, and the access registry."""

import numpy as np
import pytest

import vesk_backend as vb

F32 = np.float32


def f32(*values):
    return np.array(values, dtype=F32)


def big_endian(array):
    return array.astype(array.dtype.newbyteorder(">"))


def misaligned_f32(n):
    raw = np.zeros(n * 4 + 1, dtype=np.uint8)
    return np.frombuffer(raw.data, dtype=F32, count=n, offset=1)


def odd_strides_f32(n):
    raw = np.zeros(n * 6, dtype=np.uint8)
    return np.lib.stride_tricks.as_strided(np.frombuffer(raw.data, dtype=F32, count=1), shape=(n,), strides=(6,))


class Sub(np.ndarray):
    pass


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param(np.array([1.0, 2.0]), id="float64"),
        pytest.param(np.array([1, 2], dtype=np.int32), id="int32"),
        pytest.param(f32(1, 2).reshape(1, 2), id="2-d"),
        pytest.param(np.float32(1.0), id="numpy scalar"),
        pytest.param([1.0, 2.0], id="list"),
        pytest.param(big_endian(f32(1, 2)), id="big-endian"),
        pytest.param(misaligned_f32(3), id="misaligned"),
        pytest.param(odd_strides_f32(3), id="stride not a multiple of the element size"),
    ],
)
def test_mismatched_array_is_a_prefixed_type_error(bad):
    with pytest.raises(
        TypeError, match="^argument 'target': .*cannot be converted to a 1-dimensional array of float32"
    ):
        vb.rank_sum_and_ties_vesk(f32(1, 2), bad)


@pytest.mark.parametrize(
    "view",
    [
        pytest.param(lambda a: a, id="contiguous"),
        pytest.param(lambda a: a[::-1][::-1], id="double reversal"),
        pytest.param(lambda a: np.ascontiguousarray(a[::-1])[::-1], id="reversed"),
        pytest.param(lambda a: np.repeat(a, 3)[::3], id="strided"),
        pytest.param(lambda a: a.view(Sub), id="subclass"),
    ],
)
def test_any_strides_and_subclasses_are_read_as_they_are(view):
    values = f32(3, 1, 2, 1, 0)
    np.testing.assert_array_equal(vb.argsort_vesk(view(values)), np.argsort(values, kind="stable"))


def test_single_element_and_empty_arrays_ignore_their_strides():
    one = np.lib.stride_tricks.as_strided(f32(5.0), shape=(1,), strides=(3,))
    assert list(vb.argsort_vesk(one)) == [0]
    empty = np.lib.stride_tricks.as_strided(f32(5.0), shape=(0,), strides=(7,))
    assert vb.argsort_vesk(empty).shape == (0,)


def test_argsort_result_owns_its_buffer():
    order = vb.argsort_vesk(f32(2, 1, 2, 0))
    assert order.dtype == np.uintp and order.flags.c_contiguous and order.flags.writeable
    assert list(order) == [3, 1, 0, 2]
    order[0] = 7  # writable, and freed with the array
    del order


def _add_at(x, y, indices):
    vb.add_at_vec_vesk(x, y, indices)


IDX2 = np.array([0, 1], dtype=np.uintp)


def registry_cases():
    base = np.zeros(10, dtype=F32)
    readonly = np.zeros(4, dtype=F32)
    readonly.flags.writeable = False
    ints = np.zeros(4, dtype=np.uintp)
    return [
        # (x, y, indices, expected: None for success, or the ending of the PanicException text)
        pytest.param(base[:4], base[4:6], IDX2, None, id="disjoint slices of one buffer"),
        pytest.param(base[:4], base[3:5], IDX2, "AlreadyBorrowed", id="overlapping slices"),
        pytest.param(base[:4], base[:4], IDX2, "AlreadyBorrowed", id="same array writable and read-only"),
        pytest.param(base[:4], base[::-1][:2], IDX2, None, id="reversed disjoint view"),
        pytest.param(base[:4], base[::-1][5:7], IDX2, "AlreadyBorrowed", id="reversed overlapping view"),
        pytest.param(ints.view(F32)[:4], f32(1, 2), ints[:2], "AlreadyBorrowed", id="indices alias x's memory"),
        pytest.param(readonly, f32(1, 2), IDX2, "NotWriteable", id="read-only x"),
    ]


@pytest.mark.parametrize("x, y, indices, refused", registry_cases())
def test_access_registry(x, y, indices, refused):
    before = x.copy()
    if refused is None:
        _add_at(x, y, indices)
        return
    with pytest.raises(vb.PanicException) as info:
        _add_at(x, y, indices)
    assert str(info.value).endswith(refused)
    np.testing.assert_array_equal(x, before)
    # Nothing stays registered after the abort: the same arrays work in the next call.
    x_ok = np.zeros(4, dtype=F32)
    _add_at(x_ok, y, np.zeros(len(y), dtype=np.uintp))
    vb.sort_along_axis_0_inplace_vesk(np.asfortranarray(np.zeros((3, 2), F32)))
    if x.flags.writeable:
        vb.add_at_vec_vesk(x, np.zeros(1, F32), np.zeros(1, np.uintp))


def test_same_array_may_be_read_twice_in_one_call():
    a = f32(1, 2, 2)
    # Pooled [1, 1, 2, 2, 2, 2]: ranks 1.5 and 4.5; tie groups of 2 and 4.
    assert vb.rank_sum_and_ties_vesk(a, a) == (10.5, 6.0 + 60.0)
    m = np.asfortranarray(np.arange(6, dtype=F32).reshape(3, 2))
    p, u = vb.dense_ovo_kernel_vesk(m, m, False, True, "two-sided")
    np.testing.assert_array_equal(u, [4.5, 4.5])


def test_registrations_are_released_after_conversion_errors():
    x = np.zeros(4, dtype=F32)
    with pytest.raises(TypeError, match="argument 'indices'"):
        vb.add_at_vec_vesk(x, f32(1), np.zeros(1, dtype=np.int64))
    with pytest.raises(ValueError):
        vb.add_at_vec_vesk(x, f32(1, 2), np.zeros(1, dtype=np.uintp))
    vb.add_at_vec_vesk(x, f32(1), np.zeros(1, dtype=np.uintp))
    assert x[0] == 1.0


def test_non_writeable_matrix_cannot_be_sorted_in_place():
    x = np.asfortranarray(f32(3, 1, 2).reshape(3, 1))
    x.flags.writeable = False
    with pytest.raises(vb.PanicException, match="NotWriteable$"):
        vb.sort_along_axis_0_inplace_vesk(x)
    np.testing.assert_array_equal(x[:, 0], [3, 1, 2])
