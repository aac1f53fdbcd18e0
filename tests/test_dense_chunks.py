"""Dense one-vs-reference and one-vs-rest tests over column chunks.

The statistics are cross-checked against the plain per-group, per-column versions in
reference.py (SciPy ranks and normal tails) and against scipy.stats.mannwhitneyu.
"""

import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import numpy as np
import pytest
import reference
from helpers import ALTERNATIVES, LAYOUTS, log_counts, raises_exactly, with_attr
from helpers import chunk_test as run
from scipy import stats
from vesk import _kernels as kernels

import vesk_backend as vb

OVO = vb.dense_ovo_over_contiguous_col_chunk_vesk
OVR = vb.dense_ovr_over_contiguous_col_chunk_vesk
FUNCS = [pytest.param(OVO, id="ovo"), pytest.param(OVR, id="ovr")]
REFERENCE = {OVO: reference.ovo, OVR: reference.ovr}
GROUP_ATTRIBUTES = ["encoded_groups", "counts", "indices", "indptr", "encoded_ref_group"]


def mixed_groups(rng, n_rows, ref):
    """Six groups: 0, 1, 4 and 5 random, 2 holds a single row and 3 none."""
    labels = rng.choice([0, 1, 4, 5], size=n_rows, p=[0.4, 0.3, 0.2, 0.1])
    labels[rng.integers(n_rows)] = 2
    return reference.make_groups(labels, n_groups=6, ref=ref)


CHUNKS = [(0, 3), (3, 4), (4, 8), (8, 11)]
N_COLS = 11
# (is_log1p, exp_post_agg), one setting per chunk so that each case sees all four
FOLD_FLAGS = [(False, False), (False, True), (True, False), (True, True)]


@pytest.mark.parametrize("fn", FUNCS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("alternative", ALTERNATIVES)
@pytest.mark.parametrize("use_continuity", [False, True])
@pytest.mark.parametrize("tie_correct", [False, True])
def test_chunks_match_reference(rng, fn, dtype, layout, alternative, use_continuity, tie_correct):
    values = log_counts(rng, 37, N_COLS, dtype)
    x = LAYOUTS[layout](values)
    grpc = mixed_groups(rng, 37, ref=1 if fn is OVO else -1)
    for (lb, ub), (is_log1p, exp_post_agg) in zip(CHUNKS, FOLD_FLAGS):
        args = (lb, ub, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative)
        with np.errstate(all="ignore"):
            got = fn(x, *args)
        want = REFERENCE[fn](values, *args)
        for name, g, w in zip(["p", "U", "z", "fold change"], got, want):
            assert g.dtype == np.float64 and g.shape == (6, ub - lb) and g.flags.c_contiguous, name
            np.testing.assert_allclose(g, w, rtol=1e-12, atol=0, err_msg=f"{name}, chunk {lb}:{ub}")


def assorted_columns(rng, n_rows, dtype):
    """Columns of long samples that exercise ordering: mostly zeros or few, signs, -0.0 next to
    +0.0, infinities, subnormals and extreme magnitudes, constants."""
    info = np.finfo(dtype)

    def signed_zeros(v):
        zero = v == 0
        v[zero] = np.where(rng.random(zero.sum()) < 0.5, -0.0, 0.0)
        return v

    columns = [
        np.log1p(rng.poisson(0.1, n_rows)),
        np.log1p(rng.poisson(3.0, n_rows)),
        signed_zeros(rng.integers(-3, 4, n_rows) * 0.5),
        rng.standard_normal(n_rows),
        signed_zeros(np.where(rng.random(n_rows) < 0.4, 0.0, rng.standard_normal(n_rows))),
        signed_zeros(np.zeros(n_rows)),
        rng.choice(
            np.array(
                [
                    -np.inf,
                    -info.max,
                    -1.0,
                    -info.smallest_subnormal,
                    0.0,
                    info.smallest_subnormal,
                    info.tiny,
                    1.0,
                    info.max,
                    np.inf,
                ],
                dtype=dtype,
            ),
            n_rows,
        ),
        np.full(n_rows, 1.5),
    ]
    return np.column_stack(columns).astype(dtype)


@pytest.mark.parametrize("fn", FUNCS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("alternative", ALTERNATIVES)
def test_long_columns_match_reference(rng, fn, dtype, alternative):
    n_rows = 700
    values = assorted_columns(rng, n_rows, dtype)
    labels = rng.choice([0, 1, 3], size=n_rows)
    labels[rng.choice(n_rows, 5, replace=False)] = 2
    grpc = reference.make_groups(labels, ref=1 if fn is OVO else -1)
    x = LAYOUTS["strided"](values)
    for (lb, ub), (is_log1p, exp_post_agg) in zip([(0, 3), (3, 8)], FOLD_FLAGS[1:]):
        args = (lb, ub, grpc, is_log1p, True, True, exp_post_agg, alternative)
        with np.errstate(all="ignore"):
            got = fn(x, *args)
            want = REFERENCE[fn](values, *args)
        for name, g, w in zip(["p", "U", "z", "fold change"], got, want):
            np.testing.assert_allclose(g, w, rtol=1e-12, atol=0, err_msg=f"{name}, chunk {lb}:{ub}")


def scipy_cases(fn, chunk, grpc):
    """(group, column, group values, comparison values) for every test of a chunk."""
    codes = grpc.encoded_groups.astype(np.intp)
    ref_rows = reference.group_rows(grpc, grpc.encoded_ref_group)
    for g in range(len(grpc.counts)):
        if fn is OVO and g == grpc.encoded_ref_group:
            continue
        for k in range(chunk.shape[1]):
            column = chunk[:, k]
            other = column[ref_rows] if fn is OVO else column[codes != g]
            yield g, k, column[codes == g], other


@pytest.mark.parametrize("fn", FUNCS)
@pytest.mark.parametrize("alternative", ALTERNATIVES)
@pytest.mark.parametrize("use_continuity", [False, True])
def test_agrees_with_scipy_mannwhitneyu(rng, fn, alternative, use_continuity):
    # integers 0..5: heavy ties, but no column constant enough to zero the tie factor
    x = rng.poisson(rng.uniform(0.5, 3.0, size=20), size=(90, 20)).astype(np.float64)
    grpc = reference.make_groups(rng.integers(0, 4, size=90), ref=2)
    p, U, _, _ = run(fn, x, 0, 20, grpc, use_continuity=use_continuity, tie_correct=True, alternative=alternative)
    compared = 0
    for g, k, tgt, other in scipy_cases(fn, x, grpc):
        # SciPy clips p to 1; here U at its mean counts as above it and keeps a p just below 1
        if alternative == "two-sided" and use_continuity and U[g, k] == len(tgt) * len(other) / 2:
            continue
        res = stats.mannwhitneyu(
            tgt, other, method="asymptotic", use_continuity=use_continuity, alternative=alternative
        )
        assert U[g, k] == res.statistic
        assert p[g, k] == pytest.approx(res.pvalue, rel=1e-12, abs=0)
        compared += 1
    assert compared > 50


@pytest.mark.parametrize("fn", FUNCS)
def test_float32_and_float64_of_equal_values_agree(rng, fn):
    x32 = log_counts(rng, 60, 9, np.float32)
    grpc = mixed_groups(rng, 60, ref=0)
    for alternative in ALTERNATIVES:
        got32 = run(fn, x32, 0, 9, grpc, is_log1p=True, alternative=alternative)
        got64 = run(fn, x32.astype(np.float64), 0, 9, grpc, is_log1p=True, alternative=alternative)
        for a, b in zip(got32, got64):
            np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------------------------
# argument and consistency errors


@pytest.fixture
def small():
    """A 6 x 4 float32 matrix without ties and three groups, reference group 0."""
    x = np.arange(24, dtype=np.float32).reshape(6, 4)[::-1].copy()
    grpc = reference.make_groups([0, 1, 0, 1, 2, 2], ref=0)
    return x, grpc


@pytest.mark.parametrize("fn", FUNCS)
@pytest.mark.parametrize(
    "dtype, text", [(np.float16, "<f2"), (np.int64, "<i8"), (np.dtype(">f4"), ">f4"), (np.dtype(">f8"), ">f8")]
)
def test_unsupported_dtype_is_named(small, fn, dtype, text):
    x, grpc = small
    with raises_exactly(ValueError, f"Input data should be f32 or f64, received {text}"):
        run(fn, x.astype(dtype), 0, 4, grpc)


@pytest.mark.parametrize("fn", FUNCS)
@pytest.mark.parametrize(
    "bad_x, exc",
    [
        pytest.param([[1.0, 2.0], [3.0, 4.0]], AttributeError, id="list"),
        pytest.param(np.zeros((6, 4, 2), dtype=np.float32), TypeError, id="3d"),
        pytest.param(np.zeros(6, dtype=np.float64), TypeError, id="1d"),
    ],
)
def test_matrix_that_is_not_a_2d_array(small, fn, bad_x, exc):
    _, grpc = small
    with pytest.raises(exc):
        run(fn, bad_x, 0, 1, grpc)


@pytest.mark.parametrize("fn", FUNCS)
@pytest.mark.parametrize("attr", GROUP_ATTRIBUTES)
def test_group_container_attributes_are_type_checked(small, fn, attr):
    x, grpc = small
    value = getattr(grpc, attr)
    bad = value.astype(np.int64) if attr != "encoded_ref_group" else "0"
    with pytest.raises(TypeError, match="^argument 'grpc': "):
        run(fn, x, 0, 4, with_attr(grpc, **{attr: bad}))
    missing = SimpleNamespace(**{k: v for k, v in vars(grpc).items() if k != attr})
    with pytest.raises(AttributeError):
        run(fn, x, 0, 4, missing)


@pytest.mark.parametrize(
    "fn, lb, ub, message",
    [
        (OVO, 2, 2, "Chunking error: lower bound (2) is not smaller than upper bound (2)."),
        (OVO, 3, 1, "Chunking error: lower bound (3) is not smaller than upper bound (1)."),
        (OVO, 0, 5, "Chunk upper bound 5 is larger than the number of columns 4"),
        (OVR, 0, 5, "Chunk upper bound 5 is larger than the number of columns 4"),
        (OVR, 5, 5, "Chunk upper bound 5 is larger than the number of columns 4"),
    ],
)
def test_bad_chunk_bounds(small, fn, lb, ub, message):
    x, grpc = small
    with raises_exactly(ValueError, message):
        run(fn, x, lb, ub, grpc)


def test_ovr_inverted_chunk_aborts(small):
    x, grpc = small
    with pytest.raises(vb.PanicException):
        run(OVR, x, 3, 1, grpc)


@pytest.mark.parametrize("is_log1p", [False, True])
def test_ovr_empty_chunk_gives_empty_results(small, is_log1p):
    x, grpc = small
    for lb in (0, 4):
        out = run(OVR, x, lb, lb, grpc, is_log1p=is_log1p, alternative="not checked without columns")
        assert len(out) == 4
        for a in out:
            assert a.shape == (3, 0) and a.dtype == np.float64


def test_ovo_negative_reference_group(small):
    x, grpc = small
    with raises_exactly(ValueError, "Encoded ref group can not be negative. Received -1."):
        run(OVO, x, 0, 4, with_attr(grpc, encoded_ref_group=-1))


def test_ovo_without_groups_aborts(small):
    x, _ = small
    empty = SimpleNamespace(
        encoded_groups=np.zeros(6, np.uintp),
        counts=np.zeros(0, np.uintp),
        indices=np.zeros(0, np.uintp),
        indptr=np.zeros(1, np.uintp),
        encoded_ref_group=0,
    )
    with pytest.raises(vb.PanicException):
        run(OVO, x, 0, 4, empty)


def test_ovo_group_rows_must_be_contiguous(small):
    x, grpc = small
    spread = np.zeros(2 * len(grpc.indices), dtype=np.uintp)
    spread[::2] = grpc.indices
    with raises_exactly(ValueError, "Group indices must be mem-contiguous"):
        run(OVO, x, 0, 4, with_attr(grpc, indices=spread[::2]))


@pytest.mark.parametrize(
    "codes, message",
    [
        ([0, 1, 0, 1, 2], "Group indices not compatible with values to index"),
        ([0, 1, 0, 3, 2, 2], "Out of bounds error: 3 groups but indices up to 3"),
        ([0, 1, 7, 1, 2, 2], "Out of bounds error: 3 groups but indices up to 7"),
    ],
)
def test_ovr_group_codes_must_fit_the_rows(small, codes, message):
    x, grpc = small
    with raises_exactly(ValueError, message):
        run(OVR, x, 0, 4, with_attr(grpc, encoded_groups=np.array(codes, dtype=np.uintp)))


@pytest.mark.parametrize("fn", FUNCS)
@pytest.mark.parametrize("alternative", ["bogus", "Two-sided", "two_sided", " less", "GREATER", ""])
def test_unknown_alternative(small, fn, alternative):
    x, grpc = small
    with raises_exactly(ValueError, f"Invalid alternative: received {alternative}."):
        run(fn, x, 1, 3, grpc, tie_correct=False, alternative=alternative)


def test_ovo_with_only_the_reference_group_runs_no_test(rng):
    x = log_counts(rng, 8, 5)
    x[:, :-1] += 1.0  # non-zero means: the fold change of the group to itself is exactly 1
    grpc = reference.make_groups(np.zeros(8, dtype=int), ref=0)
    p, U, z, fc = run(OVO, x, 1, 5, grpc, alternative="bogus")
    np.testing.assert_array_equal(p, np.ones((1, 4)))
    np.testing.assert_array_equal(U, np.full((1, 4), -1.0))
    np.testing.assert_array_equal(z, np.zeros((1, 4)))
    np.testing.assert_array_equal(fc, np.ones((1, 4)))


# ---------------------------------------------------------------------------------------------
# statistics of particular data


@pytest.mark.parametrize("value", [0.0, 2.5])
@pytest.mark.parametrize("tie_correct, use_continuity", [(True, False), (True, True), (False, False)])
def test_ovr_constant_column(value, tie_correct, use_continuity):
    labels = np.array([0, 0, 1, 2, 2, 2, 1, 0, 2])
    grpc = reference.make_groups(labels)
    x = np.full((9, 2), value)
    x[:, 1] = np.arange(9)  # a column with distinct values keeps the call honest
    p, U, z, _ = run(OVR, x, 0, 2, grpc, tie_correct=tie_correct, use_continuity=use_continuity)
    counts = grpc.counts.astype(float)
    np.testing.assert_array_equal(U[:, 0], counts * (9 - counts) / 2)
    np.testing.assert_array_equal(z[:, 0], 0.0)
    np.testing.assert_array_equal(p[:, 0], 1.0)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_ovr_rank_sums_add_up(rng, dtype):
    n = 203
    x = log_counts(rng, n, 12, dtype)
    grpc = reference.make_groups(rng.integers(0, 7, size=n))
    _, U, _, _ = run(OVR, x, 0, 12, grpc)
    h = grpc.counts.astype(float) * (grpc.counts.astype(float) + 1) / 2
    np.testing.assert_array_equal((U + h[:, None]).sum(axis=0), np.full(12, n * (n + 1) / 2))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_ovr_wide_chunk_of_many_rows_equals_its_columns(rng, dtype):
    # Tall and wide enough that a chunk is ranked a few columns at a time: the whole chunk must give
    # what each column gives alone, bit for bit, and agree with the reference.
    n, width = 60_000, 90
    values = np.where(rng.random((n, width)) < 0.1, rng.normal(size=(n, width)), 0.0).astype(dtype)
    values[:, 7] = 0.0
    values[rng.random(n) < 0.5, 11] = -0.0
    grpc = reference.make_groups(rng.integers(0, 5, size=n))
    whole = run(OVR, values, 0, width, grpc, is_log1p=True)
    by_column = [
        np.concatenate(parts, axis=1)
        for parts in zip(*(run(OVR, values, k, k + 1, grpc, is_log1p=True) for k in range(width)))
    ]
    for name, w, c in zip(["p", "U", "z", "fold change"], whole, by_column):
        np.testing.assert_array_equal(w, c, err_msg=name)
    want = reference.ovr(values[:, :3], 0, 3, grpc, True, True, True, False, "two-sided")
    for name, w, r in zip(["p", "U", "z", "fold change"], whole, want):
        np.testing.assert_allclose(w[:, :3], r, rtol=1e-12, atol=0, err_msg=name)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("ref", [0, 3])
def test_ovo_equals_the_sparse_merge_bit_for_bit(rng, dtype, ref):
    # One sort of all groups' values per column must give exactly what merging each group with the
    # reference gives (the sparse test merges; on non-negative data both rank the same values).
    import scipy.sparse as sp

    n = 3000
    values = log_counts(rng, n, 9, dtype)
    values[:, 4] = np.round(values[:, 4])  # long runs of ties
    grpc = reference.make_groups(rng.choice(6, size=n, p=[0.3, 0.1, 0.2, 0.25, 0.05, 0.1]), ref=ref)
    for alternative in ALTERNATIVES:
        dense = run(OVO, values, 0, 9, grpc, alternative=alternative)
        merged = run(
            vb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
            sp.csc_matrix(values),
            0,
            9,
            grpc,
            alternative=alternative,
        )
        for name, d, m in zip(["p", "U", "z"], dense, merged):
            np.testing.assert_array_equal(d, m, err_msg=name)


def listed_otherwise(grpc, how):
    """The container with its listed rows changed; the codes, and so the fold changes, stay."""
    indices, indptr = grpc.indices.copy(), grpc.indptr.copy()
    if how == "descending":
        for g in range(len(grpc.counts)):
            indices[indptr[g] : indptr[g + 1]] = indices[indptr[g] : indptr[g + 1]][::-1]
    elif how == "row left out":
        indices = np.delete(indices, 0)
        indptr[1:] -= 1
    else:
        assert how == "row listed twice"
        indices = np.insert(indices, 0, indices[0])
        indptr[1:] += 1
    return with_attr(grpc, indices=indices, indptr=indptr)


@pytest.mark.parametrize("how", ["descending", "row left out", "row listed twice"])
@pytest.mark.parametrize("is_log1p, exp_post_agg", FOLD_FLAGS)
def test_ovo_fold_changes_follow_the_codes_whatever_rows_are_listed(rng, how, is_log1p, exp_post_agg):
    values = log_counts(rng, 300, 6)
    grpc = listed_otherwise(reference.make_groups(rng.integers(0, 4, size=300), ref=2), how)
    got = run(OVO, values, 0, 6, grpc, is_log1p=is_log1p, exp_post_agg=exp_post_agg)
    want = reference.ovo(values, 0, 6, grpc, is_log1p, True, True, exp_post_agg, "two-sided")
    for name, g, w in zip(["p", "U", "z", "fold change"], got, want):
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=0, err_msg=name)


def test_ovr_fold_changes_follow_the_reference_code(rng):
    x = log_counts(rng, 50, 6)
    labels = rng.integers(0, 4, size=50)
    vs_rest = reference.make_groups(labels, ref=-1)
    vs_two = reference.make_groups(labels, ref=2)
    got_rest = run(OVR, x, 1, 6, vs_rest, is_log1p=True)
    got_two = run(OVR, x, 1, 6, vs_two, is_log1p=True)
    for a, b in zip(got_rest[:3], got_two[:3]):
        np.testing.assert_array_equal(a, b)
    for grpc, got in [(vs_rest, got_rest), (vs_two, got_two)]:
        want = reference.fold_changes(x[:, 1:6], grpc, True, False)
        np.testing.assert_allclose(got[3], want, rtol=1e-12, atol=0)
    np.testing.assert_array_equal(got_two[3][2], 1.0)
    assert not np.allclose(got_rest[3], got_two[3])


def test_ovo_separated_groups():
    # group 0 (reference) below group 1, group 2 above it, no ties anywhere
    x = np.array([[1.0], [2.0], [3.0], [10.0], [11.0], [-5.0], [-4.0]])
    grpc = reference.make_groups([0, 0, 0, 1, 1, 2, 2], ref=0)
    p, U, z, _ = run(OVO, x, 0, 1, grpc, use_continuity=False, alternative="greater")
    np.testing.assert_array_equal(U[:, 0], [-1.0, 6.0, 0.0])
    assert p[1, 0] < 0.05 < 0.95 < p[2, 0]
    assert z[1, 0] > 0 > z[2, 0]


# ---------------------------------------------------------------------------------------------
# threads


@pytest.mark.parametrize("fn", FUNCS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_concurrent_chunks_equal_serial_results(rng, fn, dtype):
    n_cols = 120
    x = np.asfortranarray(log_counts(rng, 400, n_cols, dtype))
    grpc = reference.make_groups(rng.integers(0, 5, size=400), ref=3)
    bounds = [(lb, min(lb + 5, n_cols)) for lb in range(0, n_cols, 5)] * 3

    def chunk(b):
        return run(fn, x, b[0], b[1], grpc, is_log1p=True)

    serial = [chunk(b) for b in bounds]
    with ThreadPoolExecutor(max_workers=4) as pool:
        parallel = list(pool.map(chunk, bounds))
    for s, p in zip(serial, parallel):
        for a, b in zip(s, p):
            np.testing.assert_array_equal(a, b)


@pytest.fixture
def long_switch_interval():
    # A thread then gives up the interpreter lock only when it blocks (or a running chunk
    # releases it), which orders the events of the test below deterministically.
    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    yield
    sys.setswitchinterval(old)


# The chunk tests of both modules hold x in one access registry: vesk_backend's in-place sort is refused
# while vesk._kernels' tests read x, as while its own do.
@pytest.mark.parametrize(
    "fn",
    [
        *FUNCS,
        pytest.param(kernels.dense_ovo_with_stats, id="ovo with stats"),
        pytest.param(kernels.dense_ovr_with_stats, id="ovr with stats"),
    ],
)
@pytest.mark.slow
def test_running_chunk_refuses_in_place_writes(rng, fn, long_switch_interval):
    n_rows, n_cols = 300_000, 60
    x = np.asfortranarray(rng.standard_normal((n_rows, n_cols), dtype=np.float32))
    original = x.copy()
    grpc = reference.make_groups(rng.integers(0, 6, size=n_rows), ref=0)
    serial = run(fn, x, 0, n_cols, grpc)

    started = threading.Event()
    result = []

    def worker():
        started.set()
        result.append(run(fn, x, 0, n_cols, grpc))

    thread = threading.Thread(target=worker)
    thread.start()
    started.wait()
    # The worker holds the interpreter lock from `started.set()` until the chunk call releases it,
    # by which time it has taken its read access to x; when the call ends it keeps the lock from
    # taking it back until after `result.append`. So every attempt below is made while the call
    # holds x, and none of them may succeed.
    refused, accepted_while_running = 0, 0
    while not result:
        try:
            vb.sort_along_axis_0_inplace_vesk(x)
        except vb.PanicException as e:
            assert str(e).endswith("AlreadyBorrowed"), str(e)
            refused += 1
        else:
            accepted_while_running += 1
            break
        time.sleep(0.001)
    thread.join()

    assert accepted_while_running == 0
    assert refused > 0
    np.testing.assert_array_equal(x, original)
    for a, b in zip(serial, result[0]):
        np.testing.assert_array_equal(a, b)
    vb.sort_along_axis_0_inplace_vesk(x)  # the read access ended with the call
