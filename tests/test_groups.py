"""Reading the group container argument."""

from types import SimpleNamespace

import numpy as np
import pytest

import vesk_backend as vb

FIELDS = ["encoded_groups", "counts", "indices", "indptr", "encoded_ref_group"]


def good_fields():
    return dict(
        encoded_groups=np.array([0, 1, 1], np.uintp),
        counts=np.array([1, 2], np.uintp),
        indices=np.array([0, 1, 2], np.uintp),
        indptr=np.array([0, 1, 3], np.uintp),
        encoded_ref_group=-1,
    )


def fold_change(grpc):
    return vb.fold_change_from_summed_expr_vesk(np.ones((2, 1)), grpc, False)


def test_any_object_with_the_attributes_is_read():
    class Record:
        def __init__(self, **fields):
            self.__dict__.update(fields)

    expected = fold_change(SimpleNamespace(**good_fields()))
    np.testing.assert_array_equal(fold_change(Record(**good_fields())), expected)
    np.testing.assert_array_equal(
        fold_change(SimpleNamespace(**{**good_fields(), "encoded_ref_group": np.int64(-1)})), expected
    )


@pytest.mark.parametrize("missing", FIELDS)
def test_missing_attribute_raises_attribute_error_unchanged(missing):
    fields = good_fields()
    del fields[missing]
    with pytest.raises(AttributeError, match=missing):
        fold_change(SimpleNamespace(**fields))


@pytest.mark.parametrize("field", FIELDS[:4])
@pytest.mark.parametrize(
    "value",
    [
        pytest.param(np.array([0, 1], np.int64), id="int64"),
        pytest.param(np.array([0, 1], np.uint32), id="uint32"),
        pytest.param(np.array([[0, 1]], np.uintp), id="2-d"),
        pytest.param([0, 1], id="list"),
    ],
)
def test_wrong_array_type_is_a_prefixed_type_error(field, value):
    with pytest.raises(TypeError, match="^argument 'grpc': "):
        fold_change(SimpleNamespace(**{**good_fields(), field: value}))


@pytest.mark.parametrize(
    "value, error, prefixed",
    [(1.0, TypeError, True), ("0", TypeError, True), (None, TypeError, True), (2**63, OverflowError, False)],
)
def test_encoded_ref_group_conversion(value, error, prefixed):
    with pytest.raises(error) as info:
        fold_change(SimpleNamespace(**{**good_fields(), "encoded_ref_group": value}))
    assert str(info.value).startswith("argument 'grpc': ") == prefixed


def test_arrays_read_before_a_failure_are_released():
    fields = good_fields()
    codes = np.zeros(4, np.uintp)
    fields["encoded_groups"] = codes
    fields["indptr"] = np.array([0, 1, 3], np.int64)  # fails after three arrays were registered
    with pytest.raises(TypeError):
        fold_change(SimpleNamespace(**fields))
    # Writing the same memory now works: nothing of the failed call is still registered.
    vb.add_at_vec_vesk(codes.view(np.float32), np.ones(1, np.float32), np.zeros(1, np.uintp))
    assert codes.view(np.float32)[0] == 1.0
