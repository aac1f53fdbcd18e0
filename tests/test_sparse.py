"""Sparse (CSC and CSR) one-vs-reference and one-vs-rest chunk tests.

The sparse tests never expand the implicit zeros. On non-negative data they must give what the
dense tests give on the densified matrix. Where the two part ways the sparse order is: the
implicit zeros lowest, as one tie block, every stored value above them (explicit zeros and
negative values included), stored NaN last as one tie block. A dense copy with the implicit zeros
replaced by -inf and NaN by +inf ranks exactly that way, which lets the plain SciPy reference in
reference.py check those cases too.
"""

import math
import mmap
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import numpy as np
import pytest
import reference
import scipy.sparse as sps
import scipy.stats as stats
from helpers import ALTERNATIVES, log_counts, raises_exactly, with_attr
from helpers import chunk_test as run

import vesk_backend as vb

FORMATS = ["csc", "csr"]
KINDS = ["ovo", "ovr"]
SPARSE = {
    (fmt, kind): getattr(vb, f"{fmt}_{kind}_mwu_kernel_over_contiguous_col_chunk_vesk")
    for fmt in FORMATS
    for kind in KINDS
}
DENSE = {"ovo": vb.dense_ovo_over_contiguous_col_chunk_vesk, "ovr": vb.dense_ovr_over_contiguous_col_chunk_vesk}
FUNCS = [pytest.param(fmt, kind, id=f"{fmt}-{kind}") for fmt in FORMATS for kind in KINDS]
DTYPE_PAIRS = [
    pytest.param(d, i, id=f"{np.dtype(d).name}-{np.dtype(i).name}")
    for d in (np.float32, np.float64)
    for i in (np.int32, np.int64)
]
NAMES = ["p", "U", "z", "fold change"]
Panic = vb.PanicException


def compress(values, stored, fmt, dtype=np.float64, itype=np.int32):
    """Sparse record of `values` keeping exactly the entries where `stored` is true (zeros too)."""
    values = np.asarray(values, dtype=dtype)
    stored = np.asarray(stored, dtype=bool)
    major_values, major_stored = (values, stored) if fmt == "csr" else (values.T, stored.T)
    outer, inner = np.nonzero(major_stored)
    indptr = np.concatenate([[0], np.cumsum(np.bincount(outer, minlength=major_stored.shape[0]))])
    return SimpleNamespace(
        data=major_values[outer, inner].copy(),
        indices=inner.astype(itype),
        indptr=indptr.astype(itype),
        shape=values.shape,
    )


def as_sparse(values, fmt, dtype=np.float64, itype=np.int32):
    """Sparse record of `values` without its zeros (NaN is stored)."""
    return compress(values, np.asarray(values) != 0, fmt, dtype, itype)


def mixed_labels(rng, n_rows):
    """Codes of six groups: 0 (about 45 % of the rows), 1, 4 and 5 random, 2 a single row, 3 none."""
    labels = rng.choice([0, 1, 4, 5], size=n_rows, p=[0.45, 0.3, 0.15, 0.1])
    labels[rng.integers(n_rows)] = 2
    return labels


def assert_results(got, want, fc_rtol=2e-6, fold_changes=True):
    """p, U and z as the dense test gives them; fold changes up to single precision: the sparse
    sums see every stored value rounded to float32 (and expm1 in single precision), and the
    one-vs-reference sums of float32 data are accumulated in float32."""
    assert isinstance(got, tuple) and len(got) == 4
    for name, g, w in list(zip(NAMES, got, want))[: 4 if fold_changes else 3]:
        assert g.dtype == np.float64 and g.flags.c_contiguous and g.shape == w.shape, name
        rtol = fc_rtol if name == "fold change" else 1e-12
        np.testing.assert_allclose(g, w, rtol=rtol, atol=0, err_msg=name)


def assert_identical(got, want):
    for name, g, w in zip(NAMES, got, want):
        np.testing.assert_array_equal(g, w, err_msg=name)


def assert_released(*arrays):
    """No call holds on to these float32 arrays: each can be taken for writing again."""
    for a in arrays:
        if a.dtype == np.float32 and a.ndim == 1 and a.flags.writeable:
            vb.add_at_vec_vesk(a, np.zeros(0, np.float32), np.zeros(0, np.uintp))


# ---------------------------------------------------------------------------------------------
# agreement with the dense tests and with the SciPy reference

CHUNKS = [(0, 1), (1, 5), (5, 9), (9, 12)]
# (is_log1p, exp_post_agg), one setting per chunk so that each case sees all four
FOLD_FLAGS = [(False, False), (False, True), (True, False), (True, True)]


@pytest.mark.parametrize("fmt, kind", FUNCS)
@pytest.mark.parametrize("dtype, itype", DTYPE_PAIRS)
@pytest.mark.parametrize("alternative", ALTERNATIVES)
@pytest.mark.parametrize("use_continuity, tie_correct", [(False, False), (True, False), (False, True), (True, True)])
def test_equals_dense_test_of_densified_matrix(rng, fmt, kind, dtype, itype, alternative, use_continuity, tie_correct):
    n_rows = 700  # group 0 has ~300 rows: nearly full columns sort and rank both long and short runs
    labels = mixed_labels(rng, n_rows)
    values = log_counts(rng, n_rows, CHUNKS[-1][1])
    values[labels == 4, 2] = 0.0  # a group without any stored value in a column
    values = values.astype(dtype)
    x = as_sparse(values, fmt, dtype, itype)
    # ovo: the large group, the one-row group, the empty group and the last group as reference;
    # ovr: the fold changes against the rest and against a group
    refs = [0, 2, 3, 5] if kind == "ovo" else [-1, 1]
    for ref in refs:
        grpc = reference.make_groups(labels, n_groups=6, ref=ref)
        for (lb, ub), (is_log1p, exp_post_agg) in zip(CHUNKS, FOLD_FLAGS):
            opts = dict(
                is_log1p=is_log1p,
                use_continuity=use_continuity,
                tie_correct=tie_correct,
                exp_post_agg=exp_post_agg,
                alternative=alternative,
            )
            got = run(SPARSE[fmt, kind], x, lb, ub, grpc, **opts)
            want = run(DENSE[kind], values, lb, ub, grpc, **opts)
            assert all(a.shape == (6, ub - lb) for a in got)
            assert_results(got, want)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("how", ["row listed twice", "row in two groups", "row left out", "rows descending"])
def test_ovo_follows_the_listed_rows(rng, fmt, how):
    # Each group is tested with the rows the container lists for it, whatever the codes say.
    n = 400
    values = log_counts(rng, n, 6)
    grpc = reference.make_groups(mixed_labels(rng, n), n_groups=6, ref=0)
    indices, indptr = list(grpc.indices), grpc.indptr.copy()
    if how == "rows descending":
        indices = [r for g in range(6) for r in reversed(indices[indptr[g] : indptr[g + 1]])]
    else:
        extra = {
            "row listed twice": (1, indices[indptr[1]]),
            "row in two groups": (1, indices[0]),
            "row left out": None,
        }[how]
        if extra is None:
            del indices[indptr[4]]
            indptr[5:] -= 1
        else:
            g, row = extra
            indices.insert(indptr[g + 1], row)
            indptr[g + 1 :] += 1
    grpc.indices, grpc.indptr = np.array(indices, dtype=np.uintp), indptr
    got = run(SPARSE[fmt, "ovo"], as_sparse(values, fmt), 0, 6, grpc)
    want = reference.ovo(values, 0, 6, grpc, False, True, True, False, "two-sided")
    assert_results(got, want, fold_changes=False)


@pytest.mark.parametrize("fmt", ["csc", "csr", "dense"])
@pytest.mark.parametrize("ref_size", [2_000, 106_000])
def test_ovo_with_large_pooled_samples(rng, fmt, ref_size):
    # A reference and a group of more than 208,062 cells together have tie sums that a double holds
    # exactly only when added in order; both sizes must agree with the reference implementation.
    n = 212_000
    labels = np.full(n, 2)
    labels[:ref_size] = 0
    labels[ref_size : 106_000 + ref_size] = 1
    labels = rng.permutation(labels)
    values = np.where(rng.random((n, 3)) < 0.05, np.round(rng.gamma(2.0, 1.0, (n, 3)), 1), 0.0)
    grpc = reference.make_groups(labels, n_groups=3, ref=0)
    x = values if fmt == "dense" else as_sparse(values, fmt)
    fn = DENSE["ovo"] if fmt == "dense" else SPARSE[fmt, "ovo"]
    got = run(fn, x, 0, 3, grpc, is_log1p=True)
    want = reference.ovo(values, 0, 3, grpc, True, True, True, False, "two-sided")
    assert_results(got, want, fc_rtol=1e-12 if fmt == "dense" else 2e-6)


def ranked_like_sparse(values, stored):
    """Dense copy that ranks as the sparse tests must rank the sparse matrix: implicit zeros as -inf
    (one tie block below every stored value), stored NaN as +inf (one block above every number)."""
    return np.where(stored, np.where(np.isnan(values), np.inf, values), -np.inf)


def signed_columns(rng, n_rows):
    """(values, stored) of columns where the sparse order differs from the dense one: explicit zeros,
    negative values and NaN, in runs both short and long (>= 300 stored values)."""
    cols, stored = [], []

    def add(v, s):
        cols.append(np.asarray(v, np.float64))
        stored.append(np.asarray(s, bool))

    add(np.log1p(rng.poisson(0.3, n_rows)), rng.random(n_rows) < 0.5)  # positive, explicit zeros
    add(rng.standard_normal(n_rows), rng.random(n_rows) < 0.8)  # signs, long runs
    add(rng.choice([0.0, -0.0, 1.0, -2.0], n_rows), rng.random(n_rows) < 0.6)  # heavy ties around 0
    add(rng.integers(-2, 3, n_rows), rng.random(n_rows) < 0.9)
    add(
        np.where(rng.random(n_rows) < 0.1, np.nan, np.log1p(rng.poisson(2.0, n_rows))), rng.random(n_rows) < 0.7
    )  # NaN among long runs
    add(np.where(rng.random(n_rows) < 0.5, np.nan, -1.5), rng.random(n_rows) < 0.01)  # a few entries
    add(rng.standard_normal(n_rows), np.ones(n_rows))  # no implicit zero
    add(np.zeros(n_rows), np.zeros(n_rows))  # nothing stored
    return np.column_stack(cols), np.column_stack(stored)


@pytest.mark.parametrize("fmt, kind", FUNCS)
@pytest.mark.parametrize("dtype, itype", [DTYPE_PAIRS[1], DTYPE_PAIRS[2]])
@pytest.mark.parametrize("alternative", ALTERNATIVES)
def test_stored_zeros_negatives_and_nan_match_reference(rng, fmt, kind, dtype, itype, alternative):
    n_rows = 600
    values, stored = signed_columns(rng, n_rows)
    x = compress(values, stored, fmt, dtype, itype)
    dense = ranked_like_sparse(values.astype(dtype), stored)
    labels = mixed_labels(rng, n_rows)
    for ref, (lb, ub) in zip([0, 5] if kind == "ovo" else [-1, -1], [(0, 3), (3, 8)]):
        grpc = reference.make_groups(labels, n_groups=6, ref=ref)
        got = run(SPARSE[fmt, kind], x, lb, ub, grpc, alternative=alternative)
        with np.errstate(all="ignore"):
            want = getattr(reference, kind)(dense, lb, ub, grpc, False, True, True, False, alternative)
        assert_results(got, want, fold_changes=False)


@pytest.mark.parametrize("fmt, kind", FUNCS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_stored_nan_ranks_last_like_the_dense_tests(rng, fmt, kind, dtype):
    n_rows = 500
    values = log_counts(rng, n_rows, 6)
    values[rng.random(values.shape) < 0.08] = np.nan
    values[:, 4] = np.where(rng.random(n_rows) < 0.4, np.nan, 0.0)  # NaN is all there is
    values = values.astype(dtype)
    x = as_sparse(values, fmt, dtype, np.int64)
    grpc = reference.make_groups(mixed_labels(rng, n_rows), n_groups=6, ref=0 if kind == "ovo" else -1)
    for is_log1p, exp_post_agg in FOLD_FLAGS[1:3]:
        opts = dict(is_log1p=is_log1p, exp_post_agg=exp_post_agg)
        assert_results(run(SPARSE[fmt, kind], x, 0, 6, grpc, **opts), run(DENSE[kind], values, 0, 6, grpc, **opts))


@pytest.mark.parametrize("fmt, kind", FUNCS)
def test_scipy_sparse_objects_are_read_through_their_attributes(rng, fmt, kind):
    values = log_counts(rng, 80, 7)
    grpc = reference.make_groups(mixed_labels(rng, 80), n_groups=6, ref=1)
    want = run(DENSE[kind], values, 0, 7, grpc)
    for cls in (sps.csc_matrix, sps.csc_array) if fmt == "csc" else (sps.csr_matrix, sps.csr_array):
        assert_results(run(SPARSE[fmt, kind], cls(values), 0, 7, grpc), want)


# ---------------------------------------------------------------------------------------------
# ranking around the zero block, worked by hand

# Two groups, 0 (the reference of ovo) and 1; `stored` marks what the sparse matrix holds, the
# rest are implicit zeros. U is the U of group 1, ties the tie sum of the pooled column.
HAND_COLUMNS = [
    pytest.param(
        [0, 0, 0, 1, 1],
        [0.0, 0.0, 1.0, 0.0, 0.0],
        [False, False, True, True, True],
        # implicit zeros (rows 0, 1) take ranks 1-2; the stored zeros of group 1 form their own tie
        # group at ranks 3-4 (3.5 each); 1.0 ranks 5. R1 = 7, U = 7 - 3 = 4: each stored zero beats
        # both implicit ones. Ties: (2^3 - 2) + (2^3 - 2) = 12. Merged zeros would give U = 2.
        4.0,
        12.0,
        id="stored zeros rank above implicit zeros",
    ),
    pytest.param(
        [0, 0, 0, 1, 1],
        [0.0, 0.0, 1.0, 0.0, 0.0],
        [False, False, True, False, False],
        # the same column with nothing but 1.0 stored: four zeros tie at 2.5, R1 = 5, U = 2; ties 60
        2.0,
        60.0,
        id="implicit zeros tie together",
    ),
    pytest.param(
        [0, 0, 0, 0, 1, 1, 1],
        [0.0, 0.0, 0.0, 0.0, -1.0, -1.0, -1.0],
        [False] * 4 + [True] * 3,
        # the reference holds no stored value: its implicit zeros rank 1-4, below every stored -1.0,
        # so group 1 wins every pair: U = n_ref * n_tgt = 12. Ties: (4^3 - 4) + (3^3 - 3) = 84.
        12.0,
        84.0,
        id="negative values rank above implicit zeros",
    ),
    pytest.param(
        [0, 0, 0, 1, 1, 1],
        [-2.0, 0.0, 0.0, 0.0, -1.0, 0.0],
        [True, False, True, False, True, True],
        # implicit zeros (rows 1, 3) ranks 1-2 (1.5); stored: -2 (row 0) 3, -1 (row 4) 4, the stored
        # zeros (rows 2, 5) 5-6 (5.5). R1 = 1.5 + 4 + 5.5 = 11, U = 11 - 6 = 5. Ties 6 + 6 = 12.
        5.0,
        12.0,
        id="signed values and stored zeros",
    ),
]


@pytest.mark.parametrize("fmt, kind", FUNCS)
@pytest.mark.parametrize("labels, column, stored, U, ties", HAND_COLUMNS)
def test_zero_block_ranks_below_every_stored_value(fmt, kind, labels, column, stored, U, ties):
    n = len(labels)
    n1 = float(sum(labels))
    n0 = n - n1
    # a second, fully stored column without ties guards against results taken from the wrong column
    values = np.column_stack([column, np.arange(1.0, n + 1)])
    x = compress(values, np.column_stack([stored, np.ones(n, bool)]), fmt)
    grpc = reference.make_groups(labels, ref=0 if kind == "ovo" else -1)
    p, u, z, _ = run(SPARSE[fmt, kind], x, 0, 2, grpc, use_continuity=False, tie_correct=True)

    z1 = (U - n0 * n1 / 2) / math.sqrt(n0 * n1 * (n + 1) / 12 * (1 - ties / ((n + 1) * n * (n - 1))))
    p1 = math.erfc(abs(z1) / math.sqrt(2))
    if kind == "ovo":
        want_U, want_z, want_p = [-1.0, U], [0.0, z1], [1.0, p1]
    else:  # with two groups the rest of one group is the other group
        want_U, want_z, want_p = [n0 * n1 - U, U], [-z1, z1], [p1, p1]
    np.testing.assert_array_equal(u[:, 0], want_U)
    np.testing.assert_allclose(z[:, 0], want_z, rtol=1e-12, atol=0)
    np.testing.assert_allclose(p[:, 0], want_p, rtol=1e-12, atol=0)
    # group 1 holds the top rows of the second column: U = n0 * n1 in its favour
    assert u[1, 1] == n0 * n1


# ---------------------------------------------------------------------------------------------
# layouts of the input arrays


def spread(a, step=3):
    """A strided view equal to `a`."""
    big = np.zeros(step * len(a), dtype=a.dtype)
    big[::step] = a
    return big[::step]


@pytest.fixture
def counts_case(rng):
    values = log_counts(rng, 300, 9)
    grpc = reference.make_groups(mixed_labels(rng, 300), n_groups=6, ref=1)
    return values, grpc


@pytest.mark.parametrize("fmt, kind", FUNCS)
@pytest.mark.parametrize("strided", [("data",), ("indptr",), ("data", "indices", "indptr")], ids="+".join)
def test_strided_arrays(counts_case, fmt, kind, strided):
    values, grpc = counts_case
    x = as_sparse(values, fmt, np.float32, np.int64)
    want = run(SPARSE[fmt, kind], x, 0, 9, grpc, is_log1p=True)
    y = with_attr(x, **{name: spread(getattr(x, name)) for name in strided})
    if fmt == "csr" and "indices" in strided:
        with raises_exactly(ValueError, "CSR indices should a C-contiguous array."):
            run(SPARSE[fmt, kind], y, 0, 9, grpc, is_log1p=True)
    else:
        assert_identical(run(SPARSE[fmt, kind], y, 0, 9, grpc, is_log1p=True), want)
    assert_identical(run(SPARSE[fmt, kind], x, 0, 9, grpc, is_log1p=True), want)


def test_csr_strided_indices_with_single_entry_rows():
    # One-vs-rest searches each row on its own and only rows of two or more entries need contiguous
    # indices; one-vs-reference refuses strided indices of two or more entries outright.
    values = np.zeros((6, 4))
    values[np.arange(6), [0, 1, 2, 3, 0, 1]] = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    x = as_sparse(values, "csr")
    y = with_attr(x, indices=spread(x.indices))
    grpc = reference.make_groups([0, 1, 0, 1, 2, 2], ref=0)
    assert_identical(run(SPARSE["csr", "ovr"], y, 0, 4, grpc), run(SPARSE["csr", "ovr"], x, 0, 4, grpc))
    with raises_exactly(ValueError, "CSR indices should a C-contiguous array."):
        run(SPARSE["csr", "ovo"], y, 0, 4, grpc)


@pytest.mark.parametrize("fmt, kind", FUNCS)
def test_indptr_need_not_start_at_zero(counts_case, fmt, kind):
    values, grpc = counts_case
    big = as_sparse(values, fmt, np.float64, np.int64)
    if fmt == "csc":  # columns 3..7 of the big matrix, sharing its data and indices
        view = SimpleNamespace(data=big.data, indices=big.indices, indptr=big.indptr[3:9], shape=(300, 5))
        want = run(SPARSE[fmt, kind], as_sparse(values[:, 3:8], fmt), 0, 5, grpc)
    else:  # rows 100..249 of the big matrix
        view = SimpleNamespace(data=big.data, indices=big.indices, indptr=big.indptr[100:251], shape=(150, 9))
        grpc = reference.make_groups(grpc.encoded_groups[100:250], n_groups=6, ref=grpc.encoded_ref_group)
        want = run(SPARSE[fmt, kind], as_sparse(values[100:250], fmt), 0, 9, grpc)
    assert view.indptr[0] > 0
    got = run(SPARSE[fmt, kind], view, 0, view.shape[1], grpc)
    assert_identical(got, want)


@pytest.fixture
def huge_arrays():
    """float32 and int64 arrays of 2^31 + 4096 elements over anonymous memory mapped without
    reserve: only the few pages a test writes to (or reads from) are ever backed."""
    n = 2**31 + 4096

    def array(dtype):
        flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0)
        try:
            return np.frombuffer(mmap.mmap(-1, n * np.dtype(dtype).itemsize, flags=flags), dtype=dtype)
        except (OSError, OverflowError, MemoryError) as e:
            pytest.skip(f"no address space for a 2^31-element array: {e}")

    return array(np.float32), array(np.int64)


@pytest.mark.parametrize("fmt, kind", FUNCS)
def test_pointers_beyond_two_to_the_31(huge_arrays, rng, fmt, kind):
    data, indices = huge_arrays
    values = log_counts(rng, 40, 6)
    small = as_sparse(values, fmt, np.float32, np.int64)
    offset = 2**31 + 7  # every pointer lies above the int32 range
    nnz = len(small.data)
    data[offset : offset + nnz] = small.data
    indices[offset : offset + nnz] = small.indices
    x = SimpleNamespace(data=data, indices=indices, indptr=small.indptr + offset, shape=small.shape)
    grpc = reference.make_groups(rng.integers(0, 3, 40), ref=2)
    got = run(SPARSE[fmt, kind], x, 1, 6, grpc, is_log1p=True)
    assert_identical(got, run(SPARSE[fmt, kind], small, 1, 6, grpc, is_log1p=True))


# ---------------------------------------------------------------------------------------------
# argument errors


@pytest.fixture
def small():
    """A 6 x 5 matrix (every row and column holds some, but not all, values) and three groups."""
    values = np.array(
        [[0, 1, 0, 2, 0], [3, 0, 0, 1, 1], [0, 0, 2, 0, 4], [1, 1, 0, 0, 0], [0, 5, 0, 3, 2], [2, 0, 1, 0, 0]],
        dtype=np.float64,
    )
    return values, reference.make_groups([0, 1, 0, 1, 2, 2], ref=0)


@pytest.mark.parametrize("fmt, kind", FUNCS)
@pytest.mark.parametrize(
    "dtype, itype, text",
    [
        (np.float16, np.int32, "received <f2) and indices (only int32 and int64 supported, received <i4)"),
        (np.float32, np.uint32, "received <f4) and indices (only int32 and int64 supported, received <u4)"),
        (np.dtype(">f4"), np.int64, "received >f4) and indices (only int32 and int64 supported, received <i8)"),
        (np.float64, np.int16, "received <f8) and indices (only int32 and int64 supported, received <i2)"),
    ],
)
def test_unsupported_dtypes_are_named(small, fmt, kind, dtype, itype, text):
    values, grpc = small
    x = as_sparse(values, fmt)
    bad = with_attr(x, data=x.data.astype(dtype), indices=x.indices.astype(itype), indptr=x.indptr.astype(itype))
    with raises_exactly(ValueError, f"Error casting data (only f32 and f64 supported, {text}."):
        run(SPARSE[fmt, kind], bad, 0, 5, grpc)
    assert_released(bad.data)


@pytest.mark.parametrize("fmt, kind", FUNCS)
@pytest.mark.parametrize(
    "change, exc, prefix",
    [
        pytest.param(
            lambda x: with_attr(x, indptr=x.indptr.astype(np.int64)),
            TypeError,
            None,
            id="int64 indptr with int32 indices",
        ),
        pytest.param(lambda x: with_attr(x, data=np.column_stack([x.data, x.data])), TypeError, None, id="2-d data"),
        pytest.param(
            lambda x: SimpleNamespace(data=x.data, indices=x.indices, indptr=x.indptr),
            AttributeError,
            None,
            id="no shape",
        ),
        pytest.param(lambda x: with_attr(x, shape=list(x.shape)), TypeError, "argument 'x': ", id="shape a list"),
        pytest.param(lambda x: with_attr(x, shape=(6, 5, 1)), ValueError, None, id="shape of three"),
        pytest.param(lambda x: with_attr(x, shape=(-6, 5)), OverflowError, None, id="negative shape"),
    ],
)
def test_malformed_matrix_argument(small, fmt, kind, change, exc, prefix):
    values, grpc = small
    x = as_sparse(values, fmt, np.float32)
    want = run(SPARSE[fmt, kind], x, 0, 5, grpc)
    with pytest.raises(exc) as info:
        run(SPARSE[fmt, kind], change(x), 0, 5, grpc)
    if prefix is not None:
        assert str(info.value).startswith(prefix)
    elif exc is TypeError:  # raised by the function body, not by the argument conversion
        assert not str(info.value).startswith("argument")
    assert_released(x.data)
    assert_identical(run(SPARSE[fmt, kind], x, 0, 5, grpc), want)


@pytest.mark.parametrize("fmt", FORMATS)
def test_ovo_reference_code_can_not_be_negative(small, fmt):
    values, grpc = small
    with raises_exactly(ValueError, "Encoded ref group can not be negative. Received -1."):
        run(SPARSE[fmt, "ovo"], as_sparse(values, fmt), 0, 5, with_attr(grpc, encoded_ref_group=-1))


@pytest.mark.parametrize("fmt, kind", FUNCS)
@pytest.mark.parametrize("alternative", ["bogus", "Two-sided", "two_sided", " less", "GREATER", ""])
def test_unknown_alternative(small, fmt, kind, alternative):
    values, grpc = small
    with raises_exactly(ValueError, f"Invalid alternative: received {alternative}."):
        run(SPARSE[fmt, kind], as_sparse(values, fmt), 1, 4, grpc, tie_correct=False, alternative=alternative)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize(
    "kind, message",
    [
        ("ovr", "Out of bounds error: 3 groups but indices up to {}"),
        # one-vs-reference ranks by the groups' lists of rows, yet refuses the code as the dense test does
        ("ovo", "Encoded groups max to {} but only 3 distinct groups recorded."),
    ],
)
@pytest.mark.parametrize("code", [3, 7])
def test_group_code_beyond_the_groups(small, fmt, kind, message, code):
    values, grpc = small
    codes = grpc.encoded_groups.copy()
    codes[1] = code  # row 1 holds a stored value in column 0, the first of the chunk
    with raises_exactly(ValueError, message.format(code)):
        run(SPARSE[fmt, kind], as_sparse(values, fmt), 0, 5, with_attr(grpc, encoded_groups=codes))


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("kind, ref", [("ovr", -1), ("ovo", 0), ("ovo", 2)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_long_columns_of_few_values_against_scipy(fmt, kind, ref, dtype):
    # Columns of many stored values of few distinct levels (NaN and negatives among them) are ranked by
    # counting each level's groups; the zeros and the sparse columns' other values, by sorting.
    rng = np.random.default_rng(8)
    n_rows, n_groups = 3000, 4
    levels = np.array([-2.0, 0.5, 1.0, 1.5, 3.0, np.nan])
    values = np.where(rng.random((n_rows, 3)) < [0.9, 0.6, 0.02], rng.choice(levels, (n_rows, 3)), 0.0)
    values = values.astype(dtype)
    labels = rng.integers(0, n_groups, n_rows)
    grpc = reference.make_groups(labels, n_groups, ref=ref)
    p, U, _, _ = run(SPARSE[fmt, kind], as_sparse(values, fmt, dtype), 0, 3, grpc)
    # Ranked the sparse way: the implicit zeros one block below every stored value, NaN highest.
    ranked = np.where(values != 0, np.where(np.isnan(values), np.inf, values), -np.inf).astype(np.float64)
    for g in range(n_groups):
        if g == ref:
            continue
        others = labels == ref if ref >= 0 else labels != g
        for j in range(3):
            want = stats.mannwhitneyu(ranked[labels == g, j], ranked[others, j], method="asymptotic")
            assert U[g, j] == want.statistic, (g, j)
            np.testing.assert_allclose(p[g, j], want.pvalue, rtol=1e-9, err_msg=f"group {g} column {j}")


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("code", [3, 7, 2**40])  # 2**40: beyond the 32 bits the one-vs-rest codes are read into
def test_group_code_beyond_the_groups_in_a_long_column_of_few_values(fmt, dtype, code):
    # Long columns of few distinct values are ranked by counting each value's group at its level: a
    # code beyond the groups is refused there as in the sorting ranks, with the largest code.
    rng = np.random.default_rng(3)
    values = rng.integers(1, 4, (600, 2)).astype(dtype)
    codes = rng.integers(0, 3, 600)
    grpc = reference.make_groups(codes, 3)
    bad = grpc.encoded_groups.copy()
    bad[[17, 400]] = [code, 4]
    with raises_exactly(ValueError, f"Out of bounds error: 3 groups but indices up to {max(code, 4)}"):
        run(SPARSE[fmt, "ovr"], as_sparse(values, fmt, dtype), 0, 2, with_attr(grpc, encoded_groups=bad))


@pytest.mark.parametrize(
    "fn, outcome",
    [
        pytest.param(DENSE["ovo"], "Chunk upper bound 6 is larger than the number of columns 5", id="dense-ovo"),
        pytest.param(DENSE["ovr"], "Chunk upper bound 6 is larger than the number of columns 5", id="dense-ovr"),
        pytest.param(SPARSE["csc", "ovo"], Panic, id="csc-ovo"),  # indptr has no pointer for column 6
        pytest.param(SPARSE["csc", "ovr"], Panic, id="csc-ovr"),
        # CSR never reads its number of columns: the columns beyond are columns without stored values
        pytest.param(SPARSE["csr", "ovo"], "empty", id="csr-ovo"),
        pytest.param(SPARSE["csr", "ovr"], "empty", id="csr-ovr"),
    ],
)
def test_chunk_beyond_the_last_column(small, fn, outcome):
    values, grpc = small
    if fn in DENSE.values():
        x = values
    else:
        x = as_sparse(values, "csc" if fn in (SPARSE["csc", "ovo"], SPARSE["csc", "ovr"]) else "csr")
    if outcome is Panic:
        with pytest.raises(Panic):
            run(fn, x, 0, 6, grpc)
    elif outcome == "empty":
        padded = as_sparse(np.hstack([values, np.zeros((6, 1))]), "csr")
        assert_identical(run(fn, x, 0, 6, grpc), run(fn, padded, 0, 6, grpc))
    else:
        with raises_exactly(ValueError, outcome):
            run(fn, x, 0, 6, grpc)


# ---------------------------------------------------------------------------------------------
# inconsistent structures: an exception (or, where the input allows it, a normal return), never a
# crash or a hang; and no state left behind for the next call

RAISES = (ValueError, Panic)
ANY = "any"  # left open: a normal return or an exception, as long as the call ends
SAME = "same"  # a normal return equal to the results of the intact matrix


def bad_pointers(fmt, kind, x, grpc):
    p = x.indptr.copy()
    p[-2:] += 5
    return with_attr(x, indptr=p), 0, 5, grpc


def decreasing_pointers(fmt, kind, x, grpc):
    p = x.indptr.copy()
    p[2], p[3] = p[3], p[2]
    return with_attr(x, indptr=p), 0, 5, grpc


def negative_pointer(fmt, kind, x, grpc):
    p = x.indptr.copy()
    p[1] = -3
    return with_attr(x, indptr=p), 0, 5, grpc


def negative_index(fmt, kind, x, grpc):
    if fmt == "csc":
        i = x.indices.copy()
        i[2] = -1
        return with_attr(x, indices=i), 0, 5, grpc
    # CSR: an extra entry at column -1 at the head of row 2; it lies before every chunk
    at = x.indptr[2]
    p = x.indptr.copy()
    p[3:] += 1
    return with_attr(x, data=np.insert(x.data, at, 9.0), indices=np.insert(x.indices, at, -1), indptr=p), 0, 5, grpc


def row_beyond_shape(fmt, kind, x, grpc):
    i = x.indices.copy()
    i[3] = 6
    return with_attr(x, indices=i), 0, 5, grpc


def shape(n_rows, n_cols):
    return lambda fmt, kind, x, grpc: (with_attr(x, shape=(n_rows, n_cols)), 0, 5, grpc)


def pointer_past_shape(fmt, kind, x, grpc):
    return with_attr(x, indptr=np.append(x.indptr, x.indptr[-1])), 0, 5, grpc  # an empty seventh row


def pointers_too_short(fmt, kind, x, grpc):
    if fmt == "csc":
        return x, 0, 6, grpc  # chunk_ub = len(indptr)
    return with_attr(x, indptr=x.indptr[:-2].copy()), 0, 5, grpc  # fewer than n_rows + 1 pointers


def inverted_chunk(fmt, kind, x, grpc):
    return x, 3, 1, grpc


def unsorted_row(fmt, kind, x, grpc):
    # row 0 lists its columns as 0, 5, 2, 3: depending on where the search for the chunk [1, 4)
    # lands, the 5 either ends the row's chunk early (2 and 3 are missed) or is found inside it (abort)
    values = np.arange(1.0, 37.0).reshape(6, 6)
    values[0, [1, 4]] = 0.0
    x = as_sparse(values, fmt, np.float32, np.int64)
    order = [0, 3, 1, 2]  # row 0 holds columns 0, 2, 3, 5 at positions 0..3
    return (
        with_attr(
            x,
            data=np.concatenate([x.data[order], x.data[4:]]),
            indices=np.concatenate([x.indices[order], x.indices[4:]]),
        ),
        1,
        4,
        grpc,
    )


def reversed_row(fmt, kind, x, grpc):
    s, e = x.indptr[1], x.indptr[2]
    i, d = x.indices.copy(), x.data.copy()
    i[s:e], d[s:e] = i[s:e][::-1], d[s:e][::-1]
    return with_attr(x, indices=i, data=d), 0, 5, grpc


def empty_arrays(indptr_len):
    def build(fmt, kind, x, grpc):
        return with_attr(x, data=x.data[:0], indices=x.indices[:0], indptr=np.zeros(indptr_len, np.int64)), 0, 5, grpc

    return build


def group_change(**changes):
    def build(fmt, kind, x, grpc):
        new = {}
        for name, (pos, value) in changes.items():
            a = getattr(grpc, name).copy()
            a[pos] = value
            new[name] = a
        return x, 0, 5, with_attr(grpc, **new)

    return build


def group_indptr_short(fmt, kind, x, grpc):
    return x, 0, 5, with_attr(grpc, indptr=grpc.indptr[:2].copy())


def reference_code(code):
    return lambda fmt, kind, x, grpc: (x, 0, 5, with_attr(grpc, encoded_ref_group=code))


def per_function(csc_ovo, csc_ovr, csr_ovo, csr_ovr):
    return {("csc", "ovo"): csc_ovo, ("csc", "ovr"): csc_ovr, ("csr", "ovo"): csr_ovo, ("csr", "ovr"): csr_ovr}


INCONSISTENT = [
    pytest.param(bad_pointers, Panic, id="indptr past the end of the arrays"),
    # rows (or columns) would share entries; a reversed range is refused as such
    pytest.param(decreasing_pointers, per_function(RAISES, RAISES, Panic, Panic), id="decreasing indptr"),
    pytest.param(negative_pointer, Panic, id="negative indptr entry"),
    # a negative CSR column lies below every chunk and is skipped
    pytest.param(negative_index, per_function(Panic, Panic, SAME, SAME), id="negative index"),
    pytest.param(row_beyond_shape, per_function(Panic, Panic, None, None), id="row index equal to n_rows"),
    # a CSR shape must say as many rows as indptr has pointers (less one)
    # one-vs-rest refuses rows that encoded_groups does not describe (they would count as zeros of the rest)
    pytest.param(shape(2**40, 5), per_function(ANY, Panic, Panic, Panic), id="shape (2**40, 5)"),
    pytest.param(shape(2**62, 2**62), per_function(ANY, Panic, Panic, Panic), id="shape (2**62, 2**62)"),
    pytest.param(shape(7, 5), per_function(SAME, Panic, Panic, Panic), id="shape with a row too many"),
    # fewer rows than the container describes: stored CSC rows lie past the shape (the columns then also
    # store more entries than there are rows); CSR one-vs-rest would rank fewer cells than the groups hold
    pytest.param(shape(5, 5), Panic, id="shape with a row too few"),
    pytest.param(shape(2, 5), Panic, id="shape (2, 5)"),
    pytest.param(pointer_past_shape, per_function(None, None, Panic, Panic), id="CSR indptr with a row past the shape"),
    # the number of columns is never read: the chunk bounds alone say what is tested
    pytest.param(shape(6, 2**40), SAME, id="shape (6, 2**40)"),
    pytest.param(pointers_too_short, Panic, id="indptr too short"),
    pytest.param(inverted_chunk, Panic, id="chunk_lb > chunk_ub"),
    pytest.param(unsorted_row, per_function(None, None, ANY, ANY), id="CSR row out of order"),
    # entries may be missed: what comes out is left open
    pytest.param(reversed_row, per_function(None, None, ANY, ANY), id="CSR row reversed"),
    pytest.param(empty_arrays(0), Panic, id="empty arrays"),
    pytest.param(empty_arrays(1), Panic, id="empty arrays, indptr [0]"),
    # one-vs-rest reads neither indices nor indptr of the groups
    pytest.param(
        group_change(indices=(0, 100)), per_function(Panic, SAME, Panic, SAME), id="group row past the matrix"
    ),
    pytest.param(
        group_change(indptr=(1, 100)), per_function(Panic, SAME, Panic, SAME), id="group pointer past the rows"
    ),
    pytest.param(group_indptr_short, per_function(Panic, SAME, Panic, SAME), id="group indptr too short"),
    # row 1 stores a value in the chunk; one-vs-reference checks every code, one-vs-rest those it looks up
    pytest.param(group_change(encoded_groups=(1, 3)), ValueError, id="group code = G"),
    pytest.param(group_change(encoded_groups=(0, 2**40)), ValueError, id="group code past G"),
    pytest.param(reference_code(3), Panic, id="reference code = G"),
    pytest.param(reference_code(7), Panic, id="reference code past G"),
]


def inconsistent_cases():
    for case in INCONSISTENT:
        build, expected = case.values
        for fmt, kind in SPARSE:
            outcome = expected[fmt, kind] if isinstance(expected, dict) else expected
            if outcome is not None:  # None: does not apply to this format
                yield pytest.param(fmt, kind, build, outcome, id=f"{fmt}-{kind}-{case.id}")


@pytest.mark.parametrize("fmt, kind, build, expected", list(inconsistent_cases()))
def test_inconsistent_structure_never_crashes(small, fmt, kind, build, expected):
    values, grpc = small
    x = as_sparse(values, fmt, np.float32, np.int64)
    fn = SPARSE[fmt, kind]
    want = run(fn, x, 0, 5, grpc)
    bad_x, lb, ub, bad_grpc = build(fmt, kind, x, grpc)
    if expected is ANY:
        try:
            run(fn, bad_x, lb, ub, bad_grpc)
        except RAISES:
            pass
    elif expected is SAME:
        assert_identical(run(fn, bad_x, lb, ub, bad_grpc), want)
    else:
        with pytest.raises(expected):
            run(fn, bad_x, lb, ub, bad_grpc)
    assert_released(x.data, bad_x.data)
    assert_identical(run(fn, x, 0, 5, grpc), want)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n_rows, pointers", [(2, 7), (5, 7), (7, 7), (6, 8), (2**64 - 1, 0)])
def test_csr_shape_contradicting_indptr(small, kind, n_rows, pointers):
    # one-vs-rest once ranked the shape's rows against the container's counts (2 rows: U < 0)
    values, grpc = small
    x = as_sparse(values, "csr")
    indptr = np.resize(x.indptr, pointers)
    indptr[7:] = x.indptr[-1]
    with raises_exactly(Panic, f"{n_rows} rows but indptr has {pointers} entries"):
        run(SPARSE["csr", kind], with_attr(x, shape=(n_rows, 5), indptr=indptr), 0, 5, grpc)


def test_dense_tests_with_inverted_chunk(small):
    values, grpc = small
    with raises_exactly(ValueError, "Chunking error: lower bound (3) is not smaller than upper bound (1)."):
        run(DENSE["ovo"], values, 3, 1, grpc)
    with pytest.raises(Panic):
        run(DENSE["ovr"], values, 3, 1, grpc)
    for kind in KINDS:
        run(DENSE[kind], values, 1, 3, grpc)


# ---------------------------------------------------------------------------------------------
# edge cases


@pytest.mark.parametrize("fmt, kind", FUNCS)
@pytest.mark.parametrize("lb", [0, 2, 5])
def test_chunk_of_width_zero(small, fmt, kind, lb):
    values, grpc = small
    out = run(
        SPARSE[fmt, kind], as_sparse(values, fmt), lb, lb, grpc, is_log1p=True, alternative="not read without columns"
    )
    assert len(out) == 4
    for a in out:
        assert a.shape == (3, 0) and a.dtype == np.float64


@pytest.mark.parametrize("kind", KINDS)
def test_csr_chunk_past_the_last_column(small, kind):
    values, grpc = small
    fn = SPARSE["csr", kind]
    p, U, z, fc = got = run(fn, as_sparse(values, "csr"), 3, 8, grpc, use_continuity=True, tie_correct=True)
    padded = np.hstack([values, np.zeros((6, 3))])
    assert_results(got, run(DENSE[kind], padded, 3, 8, grpc))
    n = grpc.counts.astype(np.float64)
    if kind == "ovo":
        mu = n * n[0] / 2
        mu[0] = -1.0
    else:
        mu = n * (6 - n) / 2
    np.testing.assert_array_equal(U[:, 2:], np.repeat(mu[:, None], 3, axis=1))
    np.testing.assert_array_equal(p[:, 2:], 1.0)
    np.testing.assert_array_equal(z[:, 2:], 0.0)
    np.testing.assert_array_equal(fc[:, 2:], 1.0)


@pytest.mark.parametrize("fmt", FORMATS)
def test_ovo_with_only_the_reference_group(rng, fmt):
    values = log_counts(rng, 20, 6) + (np.arange(6) < 5)  # the last column stays all zero
    grpc = reference.make_groups(np.zeros(20, dtype=int), ref=0)
    p, U, z, fc = run(SPARSE[fmt, "ovo"], as_sparse(values, fmt), 1, 6, grpc, alternative="bogus")
    np.testing.assert_array_equal(p, np.ones((1, 5)))
    np.testing.assert_array_equal(U, np.full((1, 5), -1.0))
    np.testing.assert_array_equal(z, np.zeros((1, 5)))
    np.testing.assert_array_equal(fc, np.ones((1, 5)))


@pytest.mark.parametrize("kind", KINDS)
def test_order_of_entries_within_a_csc_column_does_not_matter(rng, kind):
    values = log_counts(rng, 400, 8)
    values[rng.random(values.shape) < 0.1] *= -1.0
    grpc = reference.make_groups(mixed_labels(rng, 400), n_groups=6, ref=0 if kind == "ovo" else -1)
    x = as_sparse(values, "csc", np.float32, np.int64)
    shuffled = with_attr(x, data=x.data.copy(), indices=x.indices.copy())
    for lo, hi in zip(x.indptr[:-1], x.indptr[1:]):
        perm = lo + rng.permutation(hi - lo)
        shuffled.data[lo:hi], shuffled.indices[lo:hi] = x.data[perm], x.indices[perm]
    assert not np.array_equal(shuffled.indices, x.indices)
    got = run(SPARSE["csc", kind], shuffled, 0, 8, grpc, is_log1p=True)
    want = run(SPARSE["csc", kind], x, 0, 8, grpc, is_log1p=True)
    assert_identical(got[:3], want[:3])
    np.testing.assert_allclose(got[3], want[3], rtol=1e-12, atol=0)  # sums in another order


@pytest.mark.parametrize("fmt, kind", FUNCS)
def test_fold_changes_of_expm1_values_over_the_whole_float_range(rng, fmt, kind):
    # expm1 of every stored value, in single precision: large values (up to float overflow), negative,
    # tiny and non-finite ones too, against NumPy's expm1 of the float32 values summed in double.
    n_rows, n_cols = 400, 12
    magnitudes = [1e-40, 1e-6, 0.3, 2.0, 9.0, 30.0, 80.0]
    if kind == "ovr":  # one-vs-reference sums in float32, which these would overflow
        magnitudes += [88.7, 89.0]
    values = rng.choice(magnitudes, (n_rows, n_cols)) * rng.choice([-1.0, 1.0, 1.0], (n_rows, n_cols))
    values *= rng.uniform(0.5, 1.0, (n_rows, n_cols))
    values[rng.random((n_rows, n_cols)) < 0.5] = 0.0
    values[3, 4], values[7, 5], values[9, 6] = np.inf, -np.inf, np.nan
    values = values.astype(np.float32)
    grpc = reference.make_groups(mixed_labels(rng, n_rows), n_groups=6, ref=0 if kind == "ovo" else -1)
    got = run(SPARSE[fmt, kind], as_sparse(values, fmt, np.float32), 0, n_cols, grpc, is_log1p=True)[3]
    with np.errstate(all="ignore"):
        want = reference.fold_changes(np.expm1(values).astype(np.float64), grpc, False, False)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    finite = np.isfinite(want)
    np.testing.assert_array_equal(got[~finite], want[~finite])
    # one-vs-reference sums of float32 data are accumulated in float32
    np.testing.assert_allclose(got[finite], want[finite], rtol=1e-6 if kind == "ovr" else 2e-6, atol=0)


def with_duplicate(x, fmt, major, position):
    """x with its entry at `position` of major (column for CSC, row for CSR) stored once more, right
    after itself, or at the head of the major for position -1."""
    at = x.indptr[major] + max(position, 0)
    src = at if position >= 0 else x.indptr[major + 1] - 1
    indptr = x.indptr.copy()
    indptr[major + 1 :] += 1
    return with_attr(
        x, data=np.insert(x.data, at, x.data[src]), indices=np.insert(x.indices, at, x.indices[src]), indptr=indptr
    )


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fmt, where", [("csc", "neighbours"), ("csc", "apart"), ("csr", "neighbours")])
def test_duplicate_entries_are_refused(rng, fmt, kind, where):
    # SciPy adds duplicates up in toarray(); ranked as two values of one cell they would change U and p
    # silently. "apart": the copy of a CSC column's last entry heads the column, so the column's rows
    # are out of order and the two copies are not neighbours.
    n_rows, n_cols = 300, 9
    grpc = reference.make_groups(mixed_labels(rng, n_rows), n_groups=6, ref=0 if kind == "ovo" else -1)
    x = as_sparse(log_counts(rng, n_rows, n_cols), fmt, np.float32, np.int64)
    if fmt == "csc":
        bad = with_duplicate(x, fmt, 4, 3 if where == "neighbours" else -1)
        column = 4
    else:  # a CSR row's columns ascend, so its duplicates are neighbours
        row = int(np.flatnonzero(np.diff(x.indptr) > 2)[0])
        bad = with_duplicate(x, fmt, row, 1)
        column = int(x.indices[x.indptr[row] + 1])
    fn = SPARSE[fmt, kind]
    message = (
        f"Duplicate entries in column {column} of the sparse matrix: sum them first (scipy.sparse: x.sum_duplicates())"
    )
    with raises_exactly(ValueError, message):
        run(fn, bad, 0, n_cols, grpc)
    with raises_exactly(ValueError, message):
        run(fn, bad, column, column + 1, grpc)
    # chunks without the duplicate are tested as usual
    assert_identical(run(fn, bad, 0, column, grpc), run(fn, x, 0, column, grpc))


# ---------------------------------------------------------------------------------------------
# threads


@pytest.mark.parametrize("kind", KINDS)
def test_threads_sharing_a_csr_matrix_get_the_serial_results(rng, kind):
    n_rows, n_cols = 2000, 90
    x = as_sparse(log_counts(rng, n_rows, n_cols), "csr", np.float32, np.int32)
    grpc = reference.make_groups(rng.integers(0, 5, size=n_rows), ref=3 if kind == "ovo" else -1)
    bounds = [(lb, min(lb + 7, n_cols)) for lb in range(0, n_cols, 7)] * 3

    def chunk(b):
        return run(SPARSE["csr", kind], x, b[0], b[1], grpc, is_log1p=True)

    serial = [chunk(b) for b in bounds]
    with ThreadPoolExecutor(max_workers=4) as pool:
        parallel = list(pool.map(chunk, bounds))
    for s, p in zip(serial, parallel):
        assert_identical(p, s)


# ---------------------------------------------------------------------------------------------
# searchsorted_left_vesk


def search(values, value):
    return vb.searchsorted_left_vesk(np.asarray(values, dtype=np.int32), value)


@pytest.mark.parametrize(
    "values, value, want",
    [
        ([1, 3, 3, 5], 0, 0),
        ([1, 3, 3, 5], 3, 1),
        ([1, 3, 3, 5], 4, 3),
        ([1, 3, 3, 5], 6, 4),
        ([], 0, 0),
        ([], 7, 0),
        ([-5, 2], 0, 1),  # signed comparisons
        ([2**31 - 1], 2**31 - 1, 0),
    ],
)
def test_searchsorted_left_cases(values, value, want):
    assert search(values, value) == want


def test_searchsorted_left_matches_numpy(rng):
    for n in [1, 2, 3, 7, 8, 129, 300, 1000]:
        a = np.sort(rng.integers(-50, 400, size=n)).astype(np.int32)
        for value in np.unique(np.concatenate([[0, 1, 400, 401, 1000], a[a >= 0], a[a >= 0] + 1])):
            assert vb.searchsorted_left_vesk(a, int(value)) == np.searchsorted(a, value, side="left"), (n, value)


@pytest.mark.parametrize("values", [[1, 3, 3, 5], []])
def test_searchsorted_left_value_beyond_int32(values):
    with pytest.raises(Panic):
        search(values, 2**31)
    assert search([1, 3, 3, 5], 2) == 1


def test_searchsorted_left_argument_checks():
    with pytest.raises(OverflowError):
        search([1, 3, 3, 5], -1)
    with raises_exactly(ValueError, "CSR indices should a C-contiguous array."):
        vb.searchsorted_left_vesk(np.array([1, 2, 3], dtype=np.int32)[::-1], 2)
    assert vb.searchsorted_left_vesk(np.array([4], dtype=np.int32)[::-1], 5) == 1


@pytest.mark.parametrize("bad_row", [40, np.iinfo(np.uintp).max])
def test_group_row_far_past_the_matrix_aborts(bad_row):
    # The CSR cut looks ahead of the row it cuts; a listed row past the matrix must abort there too,
    # also when adding one to it wraps around.
    x = sps.csr_matrix(np.eye(40, 5, dtype=np.float32))
    rows = np.arange(40, dtype=np.uintp)
    rows[30] = bad_row
    grpc = SimpleNamespace(
        encoded_groups=np.zeros(40, np.uintp),
        counts=np.array([20, 20], np.uintp),
        indices=rows,
        indptr=np.array([0, 20, 40], np.uintp),
        encoded_ref_group=0,
    )
    with pytest.raises(vb.PanicException):
        vb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk(x, 0, 5, grpc, False, True, True, False, "two-sided")


@pytest.mark.parametrize("kind", ["ovo", "ovr"])
def test_csr_chunk_as_wide_as_a_size_can_be_is_refused(kind):
    # chunk_ub - chunk_lb = 2**64 - 1: one more counter than that wraps around to none at all.
    u = lambda *v: np.array(v, dtype=np.uintp)  # noqa: E731
    x = SimpleNamespace(
        data=np.zeros(0, np.float32), indices=np.zeros(0, np.int32), indptr=np.zeros(1, np.int32), shape=(0, 0)
    )
    grpc = SimpleNamespace(encoded_groups=u(), counts=u(0), indices=u(), indptr=u(0, 0), encoded_ref_group=0)
    with pytest.raises((MemoryError, vb.PanicException)):
        SPARSE["csr", kind](x, 0, 2**64 - 1, grpc, False, False, False, False, "two-sided")


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("kind, ref", [("ovr", -1), ("ovo", 0)])
def test_codes_beyond_sixteen_bits_as_the_same_partition_coded_small(fmt, kind, ref):
    """Codes up to 65,535 are looked up in a narrow table, larger ones in a wider one: a partition
    coded with a code beyond that gives its groups the results of the same partition coded 0 .. 3."""
    rng = np.random.default_rng(5)
    x = sps.csr_matrix(np.log1p(rng.poisson(0.7, size=(300, 6))).astype(np.float32)).asformat(fmt)
    small = rng.integers(0, 4, size=300)
    codes = np.array([0, 1, 2, 70_000])
    wide = run(SPARSE[fmt, kind], x, 0, 6, reference.make_groups(codes[small], 70_001, ref))
    narrow = run(SPARSE[fmt, kind], x, 0, 6, reference.make_groups(small, 4, ref))
    for got, expected in zip(wide, narrow):
        np.testing.assert_array_equal(got[codes], expected)
