"""The group container vesk builds from labels: codes, the remainder group, the rows left out."""

import numpy as np
import pandas as pd
import pytest
from vesk._groups import as_categorical, encode_groups


def encode(labels, **options):
    return encode_groups(
        as_categorical(labels),
        **{"groups": None, "reference": None, "what": "labels", "warn": False, **options},
    )


def test_container_of_labels():
    labels = ["b", "a", "c", "a", "b", "a", "c"]
    grouping = encode(labels, reference="c")
    grpc = grouping.container
    assert grouping.names == ["a", "b", "c"] and grouping.tested == [0, 1] and grouping.reference == 2
    assert grpc.encoded_groups.tolist() == [1, 0, 2, 0, 1, 0, 2]
    assert grpc.counts.tolist() == [3, 2, 2]
    assert grpc.indices.tolist() == [1, 3, 5, 0, 4, 2, 6]
    assert grpc.indptr.tolist() == [0, 3, 5, 7]
    assert grpc.encoded_ref_group == 2
    assert all(array.dtype == np.uintp for array in grpc[:4])


@pytest.mark.parametrize(
    "reference, codes, counts, keep",
    [
        # one-vs-rest: cells of groups not selected share the remainder code 2 and stay in every rest;
        # the unlabelled cell is left out
        (None, [0, 2, 1, 2, 0, 1], [2, 2, 2], [1, 1, 1, 1, 1, 1, 0]),
        # one-vs-reference: the unlabelled cell joins the remainder, which takes part in no test
        ("b", [0, 2, 1, 2, 0, 1, 2], [2, 2, 3], None),
    ],
)
def test_selected_groups_remainder_and_unlabelled_cells(reference, codes, counts, keep):
    labels = pd.Categorical(["x", "z", "b", "y", "x", "b", None], categories=["b", "x", "y", "z"])
    grouping = encode(labels, groups=["x", "b"], reference=reference)
    assert grouping.names == ["x", "b"]
    assert grouping.container.encoded_groups.tolist() == codes
    assert grouping.container.counts.tolist() == counts
    assert (grouping.keep is None) if keep is None else grouping.keep.tolist() == [bool(k) for k in keep]
    assert grouping.tested == ([0, 1] if reference is None else [0])


@pytest.mark.parametrize(
    "labels, names",
    [
        (["c10", "c2", "c1", "b"], ["b", "c1", "c2", "c10"]),
        ([10, 2, 1], ["1", "2", "10"]),
        # digit-like characters that are not decimal digits sort as text
        (["CD4\u00b2", "CD4", "CD4\u2460", "CD10"], ["CD4", "CD4\u00b2", "CD4\u2460", "CD10"]),
        # decimal digits of other scripts are read as numbers, as Python's int() reads them
        (["g\u0661\u0660", "g\u0662"], ["g\u0662", "g\u0661\u0660"]),
    ],
)
def test_unordered_labels_sort_naturally(labels, names):
    assert encode(np.repeat(np.array(labels, dtype=object), 2)).names == names
