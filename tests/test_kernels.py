"""The package's kernel module: vesk_backend's chunk tests with the group statistics of their chunk."""

import ast
import gc
import inspect
import os
import re
import subprocess
import sys
import tracemalloc
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp
from helpers import LAYOUTS, chunk_test, raises_exactly, unsorted_csr, with_attr
from reference import make_groups
from vesk import _kernels as kernels

import vesk_backend as vb

STUB = Path(kernels.__file__).parent / "_kernels.pyi"
if not STUB.is_file():  # an editable install keeps the stub in the source tree
    STUB = Path(__file__).parent.parent / "python" / "vesk" / "_kernels.pyi"

# Each function and the chunk test it extends.
PAIRS = {
    "dense_ovr_with_stats": vb.dense_ovr_over_contiguous_col_chunk_vesk,
    "dense_ovo_with_stats": vb.dense_ovo_over_contiguous_col_chunk_vesk,
    "csc_ovr_with_stats": vb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
    "csr_ovr_with_stats": vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
    "csc_ovo_with_stats": vb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
    "csr_ovo_with_stats": vb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
}


def matrix_for(name, dense, index=np.int32):
    """`dense` in the layout the function `name` reads."""
    if name.startswith("dense"):
        return dense
    x = (sp.csc_matrix if name.startswith("csc") else sp.csr_matrix)(dense)
    x.indices, x.indptr = x.indices.astype(index), x.indptr.astype(index)
    return x


def reference_stats(dense, labels, n_groups, lb, ub):
    """Sums in float64 added in row order (bincount adds its weights in order) and nonzero counts."""
    block = np.asarray(dense[:, lb:ub], dtype=np.float64)
    sums = np.stack([np.bincount(labels, weights=column, minlength=n_groups) for column in block.T], axis=1)
    nonzero = np.stack([np.bincount(labels, weights=column != 0, minlength=n_groups) for column in block.T], axis=1)
    return sums, nonzero


@pytest.fixture(scope="module")
def data():
    """Counts with ties, negatives, NaN, -0 and stored zeros mixed in; uneven groups."""
    rng = np.random.default_rng(11)
    n, m = 400, 23
    dense = np.log1p(rng.poisson(rng.choice([0.1, 0.5, 3.0], size=m), size=(n, m))).astype(np.float32)
    dense[rng.random((n, m)) < 0.01] = np.nan
    dense[rng.random((n, m)) < 0.02] *= -1.0  # -0.0 where the value was 0
    dense[:, -1] = 0.0
    labels = rng.choice(5, size=n, p=[0.4, 0.3, 0.15, 0.1, 0.05])
    return dense, labels


@pytest.mark.parametrize(
    "name, layout", [(name, layout) for name in PAIRS for layout in (LAYOUTS if name.startswith("dense") else ["C"])]
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("flags", [{}, {"is_log1p": True, "exp_post_agg": False}, {"alternative": "less"}])
def test_tests_as_the_chunk_test_and_stats_as_a_row_order_sum(data, name, dtype, layout, flags):
    dense, labels = data
    x = matrix_for(name, LAYOUTS[layout](dense.astype(dtype)))
    grpc = make_groups(labels, 5, ref=-1 if "ovr" in name else 1)
    got = chunk_test(getattr(kernels, name), x, 3, 21, grpc, **flags)
    expected = chunk_test(PAIRS[name], x, 3, 21, grpc, **flags)
    assert len(got) == 6
    for a, b in zip(got[:4], expected):
        np.testing.assert_array_equal(a, b, strict=True)
    sums, nonzero = reference_stats(dense.astype(dtype), labels, 5, 3, 21)
    np.testing.assert_array_equal(got[4], sums, strict=True)
    np.testing.assert_array_equal(got[5], nonzero, strict=True)


@pytest.mark.parametrize("name", [n for n in PAIRS if not n.startswith("dense")])
def test_stored_zeros_and_int64_indices(name):
    # Rows (0, 2), (-0, .) and (3, 1.5), the last row's columns stored backwards; stored zeros add
    # nothing (no sum becomes -0) and are not counted.
    x = sp.csr_matrix(
        (np.array([0.0, 2.0, -0.0, 1.5, 3.0], np.float32), np.array([0, 1, 0, 1, 0]), np.array([0, 2, 3, 5])),
        shape=(3, 2),
    )
    if name.startswith("csc"):
        x = x.tocsc()
    assert x.nnz == 5
    x.indices, x.indptr = x.indices.astype(np.int64), x.indptr.astype(np.int64)
    grpc = make_groups(np.array([0, 1, 1]), 2, ref=-1 if "ovr" in name else 0)
    *_, sums, nonzero = chunk_test(getattr(kernels, name), x, 0, 2, grpc)
    np.testing.assert_array_equal(sums, [[0.0, 2.0], [3.0, 1.5]])
    np.testing.assert_array_equal(nonzero, [[0.0, 1.0], [1.0, 1.0]])
    assert not np.signbit(sums).any()


@pytest.mark.parametrize("name", PAIRS)
@pytest.mark.parametrize(
    "change",
    [
        "upper bound beyond the columns",
        "group code out of range",
        "codes shorter than the rows",
    ],
)
def test_errors_as_the_chunk_test(data, name, change):
    """Every refusal is the chunk test's own, and an abort raises vesk_backend's PanicException."""
    dense, labels = data
    x = matrix_for(name, dense)
    grpc = make_groups(labels, 5, ref=-1 if "ovr" in name else 1)
    ub = 30 if change == "upper bound beyond the columns" else 5
    if change == "group code out of range":
        codes = grpc.encoded_groups.copy()
        codes[7] = 9
        grpc = with_attr(grpc, encoded_groups=codes)
    if change == "codes shorter than the rows":
        grpc = with_attr(grpc, encoded_groups=grpc.encoded_groups[:-50])

    def outcome(fn):
        try:
            return "ok", chunk_test(fn, x, 0, ub, grpc)[:4]
        except (ValueError, vb.PanicException) as e:
            return type(e), str(e)

    got, expected = outcome(getattr(kernels, name)), outcome(PAIRS[name])
    if expected[0] == "ok":
        # The one-vs-reference tests find the groups' rows through the container's indices; the
        # statistics read every row's code, and a code beyond the groups aborts them.
        assert got[0] in ("ok", vb.PanicException)
        if got[0] == "ok":
            for a, b in zip(got[1], expected[1]):
                np.testing.assert_array_equal(a, b)
    else:
        assert got == expected


def test_one_panic_class():
    assert kernels.PanicException is vb.PanicException
    with pytest.raises(vb.PanicException):
        x = np.zeros((4, 2), np.float32)
        grpc = make_groups(np.array([0, 0, 1, 1]), 2)
        kernels.dense_ovr_with_stats(x, 2, 1, grpc, False, True, True, False, "two-sided")


def test_unknown_alternative_is_the_chunk_tests_error(data):
    dense, labels = data
    with raises_exactly(ValueError, "Invalid alternative: received sideways."):
        chunk_test(
            kernels.csc_ovr_with_stats, sp.csc_matrix(dense), 0, 3, make_groups(labels, 5), alternative="sideways"
        )


def test_stub_names_the_functions_and_parameters():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    others = ["value_summary", "csr_to_csc", "place_runs", "dense_group_stats", "csc_group_stats", "csr_group_stats"]
    assert sorted(functions) == sorted(kernels.__all__) == sorted([*PAIRS, *others])
    for name, node in functions.items():
        runtime = [p.name for p in inspect.signature(getattr(kernels, name)).parameters.values()]
        assert [a.arg for a in node.args.args] == runtime
        if name in PAIRS:
            assert runtime == [p.name for p in inspect.signature(PAIRS[name]).parameters.values()]


def numpy_summary(x):
    return float(np.min(x)), float(np.max(x)), int(np.count_nonzero(x))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n", [0, 1, 7, 8, 31, 65_537, 200_003])
@pytest.mark.parametrize("special", ["none", "nan", "negative nan", "infinities", "signed zeros"])
def test_value_summary_as_numpy(dtype, n, special):
    rng = np.random.default_rng(n)
    x = (rng.random(n) * 20 - 5).astype(dtype)
    x[rng.random(n) < 0.5] = 0
    if n and special == "nan":
        x[rng.integers(n)] = np.nan
    if n and special == "negative nan":
        x[-1] = -np.nan
    if n and special == "infinities":
        x[0], x[-1] = np.inf, -np.inf
    if n and special == "signed zeros":
        x[:] = np.where(rng.random(n) < 0.5, -0.0, 0.0)
    got = kernels.value_summary(x)
    if n == 0:
        assert got == (np.inf, -np.inf, 0)
        return
    expected = numpy_summary(x)
    np.testing.assert_array_equal(got, expected)  # NaN where NumPy's are NaN
    for layout in ("C", "F", "strided"):
        matrix = LAYOUTS[layout](np.resize(x, (max(1, n // 7), 7)))
        np.testing.assert_array_equal(kernels.value_summary(matrix), numpy_summary(matrix))
    np.testing.assert_array_equal(kernels.value_summary(x[::-3]), numpy_summary(x[::-3]))


@pytest.mark.slow
@pytest.mark.parametrize("level", ["avx512", "avx2", "portable"])
def test_value_summary_at_every_level(level):
    # VESK_SIMD caps the summary as it caps the sorts; it is read once per process, so a child per level.
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"{__file__}::test_value_summary_as_numpy"],
        env={**os.environ, "VESK_SIMD": level},
        cwd=Path(__file__).parent,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]


@pytest.mark.parametrize(
    "x, error",
    [
        (np.zeros(3, np.int64), ValueError),
        (np.zeros((2, 2, 2), np.float32), TypeError),
        (np.zeros(3, ">f8"), ValueError),  # as the chunk tests: a dtype text they do not take
        ([1.0, 2.0], TypeError),
    ],
)
def test_value_summary_refuses(x, error):
    with pytest.raises(error):
        kernels.value_summary(x)


def csr_case(name):
    """CSR matrices for the conversion, from SciPy, some not canonical."""
    rng = np.random.default_rng(len(name))
    if name == "empty":
        return sp.csr_matrix((0, 4), dtype=np.float32)
    if name == "no columns":
        return sp.csr_matrix((5, 0), dtype=np.float32)
    x = sp.random(9000, 37, density=0.2, format="csr", dtype=np.float32, random_state=rng)
    if name == "float64, int64":
        x = x.astype(np.float64)
        x.indices, x.indptr = x.indices.astype(np.int64), x.indptr.astype(np.int64)
    if name == "unsorted rows":
        x = unsorted_csr(x)
    if name == "duplicates":  # each row's first entry stored twice, with another value
        starts = x.indptr[:-1][np.diff(x.indptr) > 0]
        rows = np.repeat(np.arange(x.shape[0]), np.diff(x.indptr))
        extra = np.bincount(rows[starts], minlength=x.shape[0])
        indptr = x.indptr + np.concatenate([[0], np.cumsum(extra)])
        x = sp.csr_matrix(
            (np.insert(x.data, starts, x.data[starts] + 1), np.insert(x.indices, starts, x.indices[starts]), indptr),
            shape=x.shape,
        )
        assert not x.has_canonical_format
    if name == "strided arrays":
        x = sp.csr_matrix((np.repeat(x.data, 2)[::2], np.repeat(x.indices, 2)[::2], x.indptr), shape=x.shape)
    return x


@pytest.mark.parametrize(
    "name", ["random", "float64, int64", "unsorted rows", "duplicates", "strided arrays", "empty", "no columns"]
)
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_csr_to_csc_as_scipy(name, threads):
    x = csr_case(name)
    data, indices, indptr = kernels.csr_to_csc(x, threads, None)
    expected = x.tocsc()
    for got, want in ((data, expected.data), (indices, expected.indices), (indptr, expected.indptr)):
        np.testing.assert_array_equal(got, want.astype(got.dtype))
    assert (data.dtype, indices.dtype, indptr.dtype) == (x.data.dtype, x.indices.dtype, x.indices.dtype)


def columns_of_counts(counts, n_rows, rng, values=np.float32, index=np.int32):
    """CSR matrix whose column c holds counts[c] entries in random rows (several in a row where a column
    has more entries than rows), each row's columns ascending."""
    columns = np.repeat(np.arange(len(counts)), counts)
    rows = np.concatenate([rng.choice(n_rows, count, replace=count > n_rows) for count in counts])
    order = np.lexsort((columns, rows))
    rows, columns = rows[order], columns[order]
    indptr = np.searchsorted(rows, np.arange(n_rows + 1))
    data = rng.standard_normal(len(rows)).astype(values)
    x = sp.csr_matrix((data, columns, indptr), shape=(n_rows, len(counts)))
    x.indices, x.indptr = x.indices.astype(index), x.indptr.astype(index)  # SciPy narrows what fits int32
    return x


# Columns around the staged line of the conversion (16 entries of 4-byte types, 8 of 8-byte ones):
# empty, one entry, a line less one, a line, a line and one, several lines, and more entries than rows.
LINE_EDGES = [0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 5000, 12000]


@pytest.mark.parametrize(
    "values, index", [(np.float32, np.int32), (np.float32, np.int64), (np.float64, np.int32), (np.float64, np.int64)]
)
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_csr_to_csc_columns_around_a_line(values, index, threads):
    x = columns_of_counts(LINE_EDGES * 3, 9000, np.random.default_rng(5), values, index)
    expected = x.tocsc()
    for got, want in zip(kernels.csr_to_csc(x, threads, None), (expected.data, expected.indices, expected.indptr)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("value_offset, index_offset", [(0, 0), (1, 1), (3, 3), (5, 0), (0, 7), (15, 9)])
@pytest.mark.parametrize("values, index", [(np.float32, np.int32), (np.float64, np.int64), (np.float32, np.int64)])
def test_csr_to_csc_into_arrays_at_any_place_in_a_cache_line(value_offset, index_offset, values, index):
    x = columns_of_counts(LINE_EDGES, 9000, np.random.default_rng(6), values, index)
    out = (
        np.full(x.nnz + 20, -1, values)[value_offset : value_offset + x.nnz + 1],
        np.full(x.nnz + 20, -1, index)[index_offset : index_offset + x.nnz + 1],
        np.full(x.shape[1] + 1, -1, index),
    )
    kernels.csr_to_csc(x, 2, out)
    expected = x.tocsc()
    for array, want in zip(out, (expected.data, expected.indices, expected.indptr)):
        np.testing.assert_array_equal(array[: len(want)], want)
    assert out[0][-1] == -1 and out[1][-1] == -1  # nothing past the entries


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("layout", ["contiguous", "strided arrays", "unsorted rows"])
def test_csr_to_csc_wider_than_the_staging(threads, layout):
    # More columns than the blocks stage lines for: entries are placed one at a time.
    rng = np.random.default_rng(8)
    counts = rng.choice([0, 1, 2, 17], size=70_000)
    x = columns_of_counts(counts, 10_000, rng)
    if layout == "strided arrays":
        x = sp.csr_matrix((np.repeat(x.data, 2)[::2], np.repeat(x.indices, 2)[::2], x.indptr), shape=x.shape)
    if layout == "unsorted rows":
        x = unsorted_csr(x)
    expected = x.tocsc()
    for got, want in zip(kernels.csr_to_csc(x, threads, None), (expected.data, expected.indices, expected.indptr)):
        np.testing.assert_array_equal(got, want)


def test_csr_to_csc_many_entries_of_one_column_in_a_row():
    # Duplicates: a row holding more entries of one column than a staged line.
    rng = np.random.default_rng(9)
    rows = np.sort(rng.integers(0, 50, 3000))
    columns = np.where(rows % 7 == 0, 3, rng.integers(0, 6, 3000))
    order = np.lexsort((columns, rows))
    rows, columns = rows[order], columns[order]
    indptr = np.searchsorted(rows, np.arange(51)).astype(np.int32)
    x = sp.csr_matrix((rng.standard_normal(3000).astype(np.float32), columns.astype(np.int32), indptr), shape=(50, 6))
    expected = x.tocsc()
    for got, want in zip(kernels.csr_to_csc(x, 1, None), (expected.data, expected.indices, expected.indptr)):
        np.testing.assert_array_equal(got, want)


def mapped(address):
    """Whether the address lies in one of this process' mappings."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            low, high = (int(bound, 16) for bound in line.split()[0].split("-"))
            if low <= address < high:
                return True
    return False


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the arrays of a mapping of their own: Linux")
def test_csr_to_csc_large_arrays_as_scipy_and_freed():
    # From 4 MiB the new arrays live in a mapping of their own (huge pages): they must read and write
    # as any array, survive the matrix made of them, count as NumPy's memory for tracemalloc, and be
    # unmapped when the last of them goes.
    rng = np.random.default_rng(12)
    n_rows, n_cols, nnz = 120_000, 300, 10_000_000
    rows = np.sort(rng.integers(0, n_rows, nnz))
    indptr = np.searchsorted(rows, np.arange(n_rows + 1)).astype(np.int32)
    x = sp.csr_matrix((rng.random(nnz, dtype=np.float32), rng.integers(0, n_cols, nnz).astype(np.int32), indptr))
    x.resize(n_rows, n_cols)
    x.sum_duplicates()
    expected = x.tocsc()
    tracemalloc.start()
    try:
        data, indices, indptr = kernels.csr_to_csc(x, 2, None)
        traced = tracemalloc.get_traced_memory()[0]
        assert traced >= data.nbytes + indices.nbytes
        address = data.ctypes.data
        assert data.nbytes >= 32 * 2**20 and data.flags.writeable and data.flags.aligned and mapped(address)
        csc = sp.csc_matrix((data, indices, indptr), shape=x.shape, copy=False)
        del data, indices, indptr
        for got, want in zip((csc.data, csc.indices, csc.indptr), (expected.data, expected.indices, expected.indptr)):
            np.testing.assert_array_equal(got, want)
        csc.data[::7] = 0  # fixed in place, as the package fixes its own copies
        csc.eliminate_zeros()
        assert csc.nnz < expected.nnz
        del csc, got, want
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] < traced - 60 * 2**20
    finally:
        tracemalloc.stop()
    assert not mapped(address)


@pytest.mark.parametrize(
    "change, message",
    [
        ("column index beyond the columns", "index out of bounds"),
        ("column index beyond the columns in the last row", "index out of bounds"),  # the second thread's
        ("negative column index", "index out of bounds"),
        ("decreasing indptr", "row 1 has entries"),
        ("indptr past the arrays", "indptr points to entry"),
        ("shape with more rows than indptr", "rows but indptr has"),
    ],
)
def test_csr_to_csc_refuses_what_cannot_be_followed(change, message):
    x = csr_case("random")
    data, indices, indptr = x.data.copy(), x.indices.copy(), x.indptr.copy()
    shape = x.shape
    if change == "column index beyond the columns":
        indices[17] = 37
    if change == "column index beyond the columns in the last row":
        indices[-1] = 37
    if change == "negative column index":
        indices[3] = -1
    if change == "decreasing indptr":
        indptr[1] = indptr[2] + 1
    if change == "indptr past the arrays":
        indptr[-1] += 1
    if change == "shape with more rows than indptr":
        shape = (shape[0] + 1, shape[1])
    record = SimpleNamespace(data=data, indices=indices, indptr=indptr, shape=shape)
    with pytest.raises(vb.PanicException, match=message):
        kernels.csr_to_csc(record, 2, None)


@pytest.mark.parametrize("name", ["random", "float64, int64", "duplicates", "strided arrays"])
def test_csr_to_csc_into_arrays_kept_from_block_to_block(name):
    x = csr_case(name)
    room = x.nnz + 5
    out = (np.full(room, -1, x.data.dtype), np.full(room, -1, x.indices.dtype), np.full(40, -1, x.indices.dtype))
    for lo, hi in [(0, 4000), (4000, 4001), (4001, 9000)]:
        block = x[lo:hi]  # SciPy may narrow the index type of a part: the block keeps x's
        block.indices, block.indptr = block.indices.astype(x.indices.dtype), block.indptr.astype(x.indices.dtype)
        got = kernels.csr_to_csc(block, 2, out)
        assert all(a is b for a, b in zip(got, out))
        expected = block.tocsc()
        for array, want in zip(out, (expected.data, expected.indices, expected.indptr)):
            np.testing.assert_array_equal(array[: len(want)], want)


@pytest.mark.parametrize(
    "change, error, message",
    [
        ("values without room", ValueError, "out[0] should be contiguous with room for"),
        ("pointers without room", ValueError, "out[2] should be contiguous with room for 38 items, it has 37"),
        ("strided indices", ValueError, "out[1] should be contiguous"),
        ("int64 indices for int32", TypeError, None),
        ("two arrays", TypeError, "out must be None or a tuple of three arrays"),
        ("out is the input", vb.PanicException, "AlreadyBorrowed"),
    ],
)
def test_csr_to_csc_refuses_arrays_it_cannot_write_into(change, error, message):
    x = csr_case("random")
    out = [np.empty(x.nnz, np.float32), np.empty(x.nnz, np.int32), np.empty(38, np.int32)]
    if change == "values without room":
        out[0] = out[0][:-1]
    if change == "pointers without room":
        out[2] = out[2][:-1]
    if change == "strided indices":
        out[1] = np.empty(2 * x.nnz, np.int32)[::2]
    if change == "int64 indices for int32":
        out[1] = out[1].astype(np.int64)
    if change == "two arrays":
        out = out[:2]
    if change == "out is the input":
        out[0] = x.data
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        kernels.csr_to_csc(x, 2, tuple(out))


def blocks_of_rows(x, bounds):
    """The CSC form of each block of x's rows (CSR), rows numbered from the first row of x."""
    blocks = []
    for lo, hi in zip(bounds, bounds[1:]):
        block = x[lo:hi].tocsc()
        block.indices = block.indices.astype(x.indices.dtype) + x.indices.dtype.type(lo)
        blocks.append(block)
    return blocks


@pytest.mark.parametrize("name", ["random", "float64, int64", "duplicates", "strided arrays"])
@pytest.mark.parametrize("lb, ub", [(0, 37), (5, 6), (30, 37), (12, 12)])
def test_place_runs_puts_a_panel_together_from_blocks_of_rows(name, lb, ub):
    x = csr_case(name)
    blocks = blocks_of_rows(x, [0, 1, 2500, 2501, 7000, 9000])
    pointers = np.array([b.indptr[lb : ub + 1] for b in blocks], dtype=np.int64)
    counts = np.diff(pointers, axis=1)
    indptr = np.concatenate([[0], np.cumsum(counts.sum(axis=0))])
    places = indptr[:-1] + np.cumsum(counts, axis=0) - counts
    rows, values = np.full(indptr[-1], -1, x.indices.dtype), np.full(indptr[-1], np.nan, x.data.dtype)
    flags = [kernels.place_runs(rows, values, b.indices, b.data, pointers[i], places[i]) for i, b in enumerate(blocks)]
    expected = x.tocsc()[:, lb:ub]
    np.testing.assert_array_equal(indptr, expected.indptr)
    np.testing.assert_array_equal(rows, expected.indices)
    np.testing.assert_array_equal(values, expected.data)
    # Each block's runs ascend unless a row holds a column twice; sparse.random stores no zeros.
    assert all(ascending for ascending, _ in flags) == expected.has_canonical_format
    assert not any(zeros for _, zeros in flags)


@pytest.mark.parametrize(
    "rows_in, values_in, expected",
    [
        ([0, 2, 3, 5], [1, 2, 3, 4], (True, False)),
        ([0, 2, 3, 5], [1, 0, 3, 4], (True, True)),
        ([0, 2, 5, 3], [1, 2, 3, 4], (False, False)),  # the second run descends
        ([0, 2, 3, 3], [1, 2, 3, 4], (False, False)),  # row 3 twice in the second run
        ([0, 3, 2, 5], [1, 2, 3, 4], (False, False)),
        ([5, 2, 3, 5], [1, 2, 3, -0.0], (True, True)),  # runs ascend each on its own; -0 is zero
    ],
)
def test_place_runs_says_whether_runs_ascend_and_whether_a_value_is_zero(rows_in, values_in, expected):
    rows_in, values_in = np.array(rows_in, np.int64), np.array(values_in, np.float64)
    rows_out, values_out = np.empty(4, np.int64), np.empty(4, np.float64)
    assert (
        kernels.place_runs(rows_out, values_out, rows_in, values_in, np.array([0, 1, 4]), np.array([3, 0])) == expected
    )
    np.testing.assert_array_equal(rows_out, [*rows_in[1:], rows_in[0]])
    np.testing.assert_array_equal(values_out, [*values_in[1:], values_in[0]])


@pytest.mark.parametrize(
    "change, error, message",
    [
        ("pointer past the run's arrays", vb.PanicException, "column 1 has entries [2, 5) of 4"),
        ("negative pointer", vb.PanicException, "column 0 has entries [-1, 2) of 4"),
        ("decreasing pointers", vb.PanicException, "column 0 has entries [3, 2) of 4"),
        ("place past the output", vb.PanicException, "column 0's 2 entries placed at 3 of 4"),
        ("negative place", vb.PanicException, "column 1's 2 entries placed at -2 of 4"),
        ("one pointer too few", vb.PanicException, "2 column pointers for 2 places"),
        ("values shorter than rows", vb.PanicException, "rows and values of different lengths: 4 and 3 in"),
        ("output is the input", vb.PanicException, "AlreadyBorrowed"),
        ("int16 rows", ValueError, "Rows should be i32 or i64 and values f32 or f64, received <i2 and <f4"),
        ("rows of two types", TypeError, None),
        ("int32 pointers", TypeError, None),
    ],
)
def test_place_runs_refuses_runs_outside_their_arrays(change, error, message):
    rows_in, values_in = np.array([0, 2, 1, 3], np.int32), np.array([1, 2, 3, 4], np.float32)
    rows_out, values_out = np.zeros(4, np.int32), np.zeros(4, np.float32)
    pointers, places = np.array([0, 2, 4]), np.array([2, 0])
    if change == "pointer past the run's arrays":
        pointers[2] = 5
    if change == "negative pointer":
        pointers[0] = -1
    if change == "decreasing pointers":
        pointers[0] = 3
    if change == "place past the output":
        places[0] = 3
    if change == "negative place":
        places[1] = -2
    if change == "one pointer too few":
        pointers = pointers[:2]
    if change == "values shorter than rows":
        values_in = values_in[:3]
    if change == "output is the input":
        rows_out = rows_in
    if change == "int16 rows":
        rows_out, rows_in = rows_out.astype(np.int16), rows_in.astype(np.int16)
    if change == "rows of two types":
        rows_in = rows_in.astype(np.int64)
    if change == "int32 pointers":
        pointers = pointers.astype(np.int32)
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        kernels.place_runs(rows_out, values_out, rows_in, values_in, pointers, places)
