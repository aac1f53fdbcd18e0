"""Every input check of the vesk package: the error or warning, what it names, and that a fixed-up
input gives the results of the input the user should have passed."""

import re
import warnings

import anndata
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import vesk
from vesk._matrix import SIDE_BY_SIDE

N_CELLS, N_GENES = 60, 8


@pytest.fixture(scope="module")
def x():
    rng = np.random.default_rng(3)
    counts = rng.poisson(1.5, size=(N_CELLS, N_GENES)) * rng.uniform(0.5, 2.0, size=(N_CELLS, 1))
    return np.log1p(counts).astype(np.float32)


LABELS = np.repeat(["a", "b", "c"], [20, 25, 15])


def make_adata(x, labels=LABELS, **layers):
    obs = pd.DataFrame({"cell_type": pd.Categorical(labels)}, index=[f"cell{i}" for i in range(len(labels))])
    var = pd.DataFrame(index=[f"gene{j}" for j in range(x.shape[1])])
    return anndata.AnnData(X=x, obs=obs, var=var, **({"layers": layers} if layers else {}))


def tidy(table):
    return table.sort_values(["group", "gene"]).reset_index(drop=True)


# (name, call on the fixture matrix, error type, message pattern)
ERRORS = [
    (
        "one-cell group",
        lambda x: vesk.wilcoxon(x, np.r_[["a"] * 59, ["lone"]]),
        ValueError,
        r"at least 2 cells.*'lone' \(1 cell\)",
    ),
    (
        "empty category",
        lambda x: vesk.rank_genes_groups(
            make_adata(x, pd.Categorical(LABELS, categories=["a", "b", "c", "unused"])), "cell_type", method="wilcoxon"
        ),
        ValueError,
        r"'unused' \(0 cells\).*remove unused categories",
    ),
    (
        "rest too small",
        lambda x: vesk.wilcoxon(x, np.r_[["a"] * 59, [None]], groups=["a"], warn=False),
        ValueError,
        r"at least 2 cells outside it.*'a'",
    ),
    (
        "groupby missing",
        lambda x: vesk.rank_genes_groups(make_adata(x), "celltype", method="wilcoxon"),
        ValueError,
        r"no column 'celltype'; its columns are 'cell_type'",
    ),
    (
        "groupby not a string",
        lambda x: vesk.rank_genes_groups(make_adata(x), ["cell_type"], method="wilcoxon"),
        TypeError,
        r"groupby must be the name of a column",
    ),
    (
        "layer missing",
        lambda x: vesk.rank_genes_groups(make_adata(x, log1p=x), "cell_type", layer="counts", method="wilcoxon"),
        ValueError,
        r"layer='counts': adata has no layer of that name; its layers are 'log1p'",
    ),
    (
        "no layers",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", layer="counts", method="wilcoxon"),
        ValueError,
        r"layer='counts': adata has no layer of that name; it has no layers",
    ),
    (
        "reference missing",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", reference="d", method="wilcoxon"),
        ValueError,
        r"reference 'd' is not a group.*'a', 'b', 'c' \(reference='rest'",
    ),
    (
        "reference missing, bare",
        lambda x: vesk.wilcoxon(x, LABELS, reference="rest"),
        ValueError,
        r"reference 'rest' is not a group of labels.*\(reference=None",
    ),
    (
        "groups missing",
        lambda x: vesk.wilcoxon(x, LABELS, groups=["a", "z"]),
        ValueError,
        r"groups=\[\.\.\.\]: 'z' not found in labels; its groups are 'a', 'b', 'c'",
    ),
    (
        "groups a string",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", groups="a", method="wilcoxon"),
        ValueError,
        r"groups=\['a'\]",
    ),
    ("groups not a list", lambda x: vesk.wilcoxon(x, LABELS, groups=3), TypeError, r"groups must be 'all' or a list"),
    ("groups repeated", lambda x: vesk.wilcoxon(x, LABELS, groups=["a", "b", "a"]), ValueError, r"'a' more than once"),
    (
        "only the reference",
        lambda x: vesk.wilcoxon(x, LABELS, groups=["b"], reference="b"),
        ValueError,
        r"nothing to test",
    ),
    ("no labels at all", lambda x: vesk.wilcoxon(x, [None] * N_CELLS), ValueError, r"every cell's label"),
    (
        "use_raw without raw",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", use_raw=True, method="wilcoxon"),
        ValueError,
        r"adata.raw is empty",
    ),
    (
        "use_raw and layer",
        lambda x: vesk.rank_genes_groups(
            make_adata(x, log1p=x), "cell_type", layer="log1p", use_raw=True, method="wilcoxon"
        ),
        ValueError,
        r"pass only one of them",
    ),
    (
        "negative values",
        lambda x: vesk.wilcoxon(x - 1.0, LABELS),
        ValueError,
        r"negative values \(minimum -1\).*allow_negative=True",
    ),
    (
        "negative values, sparse",
        lambda x: vesk.wilcoxon(sp.csr_matrix(x - 1.0), LABELS, allow_negative=True),
        ValueError,
        r"sparse and has negative values.*toarray",
    ),
    ("NaN", lambda x: vesk.wilcoxon(np.where(x > 2, np.nan, x), LABELS), ValueError, r"NaN or infinite"),
    (
        "NaN, sparse",
        lambda x: vesk.wilcoxon(sp.csr_matrix(np.where(x > 2, np.nan, x)), LABELS),
        ValueError,
        r"NaN or infinite",
    ),
    (
        "infinity",
        lambda x: vesk.wilcoxon(sp.csc_matrix(np.where(x > 2, np.inf, x)), LABELS),
        ValueError,
        r"NaN or infinite",
    ),
    ("invalid sparse", lambda x: vesk.wilcoxon(broken_csr(x), LABELS), ValueError, r"not a valid sparse matrix"),
    (
        "alternative",
        lambda x: vesk.wilcoxon(x, LABELS, alternative="two_sided"),
        ValueError,
        r"alternative must be one of 'two-sided', 'greater', 'less'",
    ),
    ("n_jobs", lambda x: vesk.wilcoxon(x, LABELS, n_jobs=0), ValueError, r"n_jobs must be a positive"),
    ("chunk_size", lambda x: vesk.wilcoxon(x, LABELS, chunk_size=0), ValueError, r"chunk_size must be a positive"),
    ("memory_budget", lambda x: vesk.wilcoxon(x, LABELS, memory_budget=-1), ValueError, r"memory_budget must be"),
    (
        "a number for a flag",
        lambda x: vesk.wilcoxon(x, LABELS, tie_correct=1),
        TypeError,
        r"tie_correct must be True or False, not 1",
    ),
    ("labels too short", lambda x: vesk.wilcoxon(x, LABELS[1:]), ValueError, r"one label per cell.*60 rows"),
    ("genes too few", lambda x: vesk.wilcoxon(x, LABELS, genes=["g"]), ValueError, r"name every column.*8 columns"),
    ("not a matrix", lambda x: vesk.wilcoxon(x[0], LABELS[:N_GENES]), ValueError, r"2-d matrix"),
    ("no genes", lambda x: vesk.wilcoxon(x[:, :0], LABELS), ValueError, r"has no genes"),
    ("text values", lambda x: vesk.wilcoxon(x.astype(str), LABELS), TypeError, r"must be numbers"),
    ("AnnData to wilcoxon", lambda x: vesk.wilcoxon(make_adata(x), LABELS), TypeError, r"use vesk.rank_genes_groups"),
    ("groups empty", lambda x: vesk.wilcoxon(x, LABELS, groups=[]), ValueError, r"groups=\[\.\.\.\] names no group"),
    (
        "labels reading alike",
        lambda x: vesk.wilcoxon(x, np.array([1, "1", "b"] * 20, dtype=object)),
        ValueError,
        r"different labels in labels read alike as text \('1',",
    ),
    (
        "no cells",
        lambda x: vesk.wilcoxon(x[:0], LABELS[:0]),
        ValueError,
        r"^there are no cells to test: labels is empty$",
    ),
    (
        "no cells in an AnnData",
        lambda x: vesk.rank_genes_groups(make_adata(x[:0], LABELS[:0]), "cell_type", method="wilcoxon"),
        ValueError,
        r"^there are no cells to test: adata.obs\['cell_type'\] is empty$",
    ),
    (
        "a group named ''",
        lambda x: vesk.wilcoxon(x, np.repeat(["a", "", "c"], [20, 25, 15])),
        ValueError,
        r"a group named '' \(the empty text\)",
    ),
    (
        "numbers as groups",
        lambda x: vesk.rank_genes_groups(make_adata(x, np.arange(N_CELLS) % 40), "cell_type", method="wilcoxon"),
        ValueError,
        r"these have fewer: '20' \(1 cell\).*\.\.\. \(20 groups in all\); adata.obs\['cell_type'\] holds numbers",
    ),
    ("memory_budget NaN", lambda x: vesk.wilcoxon(x, LABELS, memory_budget=np.nan), ValueError, r"math.inf: no limit"),
    (
        "method",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", method="logreg"),
        ValueError,
        r"method='logreg' fits a classifier .* use scanpy\.tl\.rank_genes_groups\(adata, groupby, method='logreg'\)",
    ),
    (
        "corr_method",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", corr_method="holm", method="wilcoxon"),
        ValueError,
        r"corr_method must be one of 'benjamini-hochberg', 'bonferroni', not 'holm'",
    ),
    (
        "n_genes",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", n_genes=0, method="wilcoxon"),
        ValueError,
        r"n_genes must be a positive number",
    ),
    (
        "rankby_abs",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", rankby_abs="yes", method="wilcoxon"),
        TypeError,
        r"rankby_abs must be True or False",
    ),
    (
        "key_added empty",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", key_added="", method="wilcoxon"),
        ValueError,
        r"key_added must be a key of adata.uns .* not ''",
    ),
    (
        "mask_var length",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", mask_var=np.ones(3, bool), method="wilcoxon"),
        ValueError,
        r"mask_var must hold one value per gene of adata.X \(8\); it has shape \(3,\)",
    ),
    (
        "mask_var numbers",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", mask_var=np.arange(8), method="wilcoxon"),
        ValueError,
        r"mask_var must hold True or False",
    ),
    (
        "mask_var column",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", mask_var="highly_variable", method="wilcoxon"),
        ValueError,
        r"mask_var='highly_variable': adata.var has no column of that name",
    ),
    (
        "mask_var empty",
        lambda x: vesk.rank_genes_groups(make_adata(x), "cell_type", mask_var=np.zeros(8, bool), method="wilcoxon"),
        ValueError,
        r"mask_var selects no gene",
    ),
    (
        "log1p base a word",
        lambda x: vesk.rank_genes_groups(
            with_uns(make_adata(x), log1p={"base": "ten"}), "cell_type", method="wilcoxon"
        ),
        ValueError,
        r"adata.uns\['log1p'\]\['base'\] is 'ten'; it must be a number above 1, or None for base e",
    ),
    (
        "matrix to rank_genes_groups",
        lambda x: vesk.rank_genes_groups(x, "cell_type", method="wilcoxon"),
        TypeError,
        r"adata must be an AnnData object.*vesk.wilcoxon",
    ),
]


def with_uns(adata, **entries):
    adata.uns.update(entries)
    return adata


def broken_csr(x):
    csr = sp.csr_matrix(x)
    csr.indices[3] = N_GENES + 5  # a column beyond the shape
    return csr


@pytest.mark.parametrize("call, error, pattern", [case[1:] for case in ERRORS], ids=[case[0] for case in ERRORS])
def test_mistakes_are_refused_with_the_fix(x, call, error, pattern):
    with pytest.raises(error, match=pattern):
        call(x)


@pytest.mark.parametrize(
    "damage, pattern",
    [
        ("column beyond the shape", r"not a valid sparse matrix"),
        ("column beyond the shape, and NaN", r"not a valid sparse matrix"),  # the structure first
        ("NaN", r"NaN or infinite"),
        (None, None),
    ],
)
def test_large_sparse_checked_on_two_threads_as_on_one(damage, pattern):
    """Past two million stored values, the structure and the values are checked side by side."""
    rng = np.random.default_rng(4)
    csr = sp.random(3000, 1000, density=0.75, format="csr", dtype=np.float32, random_state=rng)
    assert csr.nnz >= SIDE_BY_SIDE
    if damage is not None and "column" in damage:
        csr.indices[-5] = 1000
    if damage is not None and "NaN" in damage:
        csr.data[7] = np.nan
    labels = np.repeat(["a", "b", "c"], 1000)
    if pattern is None:
        expected = vesk.wilcoxon(csr, labels, n_jobs=1, progress=False)
        pd.testing.assert_frame_equal(vesk.wilcoxon(csr, labels, n_jobs=2, progress=False), expected)
        return
    for n_jobs in (1, 2):
        with pytest.raises(ValueError, match=pattern):
            vesk.wilcoxon(csr, labels, n_jobs=n_jobs, progress=False)


def unaligned(a):
    """A copy of `a` one byte into a buffer: valid, but not aligned for its type (as read from a file
    or a network message at an odd offset)."""
    return np.frombuffer(b"\0" + np.ascontiguousarray(a).tobytes(), dtype=a.dtype, offset=1).reshape(a.shape)


@pytest.mark.parametrize("layout", ["dense", "csr", "csc"])
def test_unaligned_arrays_give_the_results_of_aligned_ones(x, layout):
    matrix = x if layout == "dense" else getattr(sp, f"{layout}_matrix")(x)
    if layout == "dense":
        odd, arrays = unaligned(matrix), [unaligned(matrix)]
    else:
        odd = type(matrix)(tuple(map(unaligned, (matrix.data, matrix.indices, matrix.indptr))), shape=matrix.shape)
        arrays = [odd.data, odd.indices, odd.indptr]
    assert not any(a.flags.aligned for a in arrays)
    pd.testing.assert_frame_equal(vesk.wilcoxon(odd, LABELS), vesk.wilcoxon(matrix, LABELS))


def test_negative_values_tested_dense_when_allowed(x):
    table = vesk.wilcoxon(x - 1.0, LABELS, allow_negative=True, is_log1p=False)
    np.testing.assert_array_equal(tidy(table)["U"], tidy(vesk.wilcoxon(x, LABELS))["U"])


@pytest.mark.parametrize("reference", [None, "b"])
def test_unlabelled_cells_are_left_out_with_a_warning(x, reference):
    labels = LABELS.astype(object)
    labels[[0, 21, 50]] = [None, np.nan, None]
    with pytest.warns(vesk.VeskInputWarning, match=r"3 of 60 cells have no label") as record:
        table = vesk.wilcoxon(x, labels, reference=reference)
    assert record[0].filename == __file__  # the warning points at the caller
    keep = pd.notna(labels)
    expected = vesk.wilcoxon(x[keep], LABELS[keep], reference=reference)
    pd.testing.assert_frame_equal(tidy(table), tidy(expected))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vesk.wilcoxon(x, labels, reference=reference, warn=False)


@pytest.mark.parametrize(
    "values, reason",
    [
        (lambda x: np.round(np.expm1(x) * 3), r"its values are whole numbers, as counts are"),
        (lambda x: np.expm1(x) * 100.5, r"its maximum [\d.]+ is far beyond what log1p of normalised counts reaches"),
    ],
    ids=["counts", "normalised, not logged"],
)
def test_values_not_log1p_warn_and_name_what_to_use(x, values, reason):
    adata = make_adata(values(x).astype(np.float32), log1p=x)
    adata.raw = make_adata(x)
    with pytest.warns(
        vesk.VeskInputWarning,
        match=rf"adata.X does not look log1p-transformed \({reason}\).*"
        rf"use_raw=True or layer='log1p'",
    ) as record:
        vesk.rank_genes_groups(adata, "cell_type", use_raw=False, method="wilcoxon")
    assert record[0].filename == __file__
    with pytest.warns(vesk.VeskInputWarning, match=rf"X does not look log1p-transformed \({reason}\)"):
        vesk.wilcoxon(sp.csr_matrix(values(x)), LABELS)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vesk.rank_genes_groups(adata, "cell_type", use_raw=False, is_log1p=False, method="wilcoxon")
        vesk.rank_genes_groups(adata, "cell_type", use_raw=False, warn=False, method="wilcoxon")
        vesk.rank_genes_groups(adata, "cell_type", method="wilcoxon")  # .raw holds the log1p values
        vesk.wilcoxon(x, LABELS)


def with_duplicates(x, fmt):
    """`x` in `fmt` with every stored value split into two entries of half the value (summed: exact)."""
    canonical = sp.csr_matrix(x) if fmt == "csr" else sp.csc_matrix(x)
    indices, data = [], []
    for k in range(len(canonical.indptr) - 1):
        span = slice(canonical.indptr[k], canonical.indptr[k + 1])
        indices.append(np.tile(canonical.indices[span], 2))
        data.append(np.tile(canonical.data[span] / 2, 2))
    make = sp.csr_matrix if fmt == "csr" else sp.csc_matrix
    out = make((np.concatenate(data), np.concatenate(indices), 2 * canonical.indptr), shape=x.shape)
    assert not out.has_canonical_format
    return out


def unsorted(x, fmt):
    matrix = sp.csr_matrix(x) if fmt == "csr" else sp.csc_matrix(x)
    for k in range(len(matrix.indptr) - 1):
        span = slice(matrix.indptr[k], matrix.indptr[k + 1])
        matrix.indices[span], matrix.data[span] = matrix.indices[span][::-1].copy(), matrix.data[span][::-1].copy()
    matrix.has_sorted_indices = False
    assert not matrix.has_sorted_indices
    return matrix


@pytest.mark.parametrize(
    "fmt, make, budget, warning",
    [
        ("csr", with_duplicates, None, r"X has (unsorted indices and )?duplicate entries; it is tested as a canonical"),
        ("csc", with_duplicates, None, r"X has (unsorted indices and )?duplicate entries"),
        ("csr", with_duplicates, 0, r"X has (unsorted indices and )?duplicate entries"),
        ("csc", unsorted, None, r"X has unsorted indices; it is tested as a canonical copy"),
        # without room for a whole canonical copy, a panel at a time, the caller's arrays left as they are
        ("csc", with_duplicates, 0, r"X has (unsorted indices and )?duplicate entries"),
        ("csc", unsorted, 0, r"X has unsorted indices; it is tested as a canonical copy"),
        # sorted by the conversion to CSC, whole or a panel at a time: no copy beyond that one
        ("csr", unsorted, 0, None),
        ("csr", unsorted, None, None),
    ],
)
def test_non_canonical_sparse_is_tested_as_a_canonical_copy(x, fmt, make, budget, warning):
    matrix = make(x, fmt)
    before = (matrix.data.copy(), matrix.indices.copy(), matrix.indptr.copy())
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        table = vesk.wilcoxon(matrix, LABELS, memory_budget=budget)
    messages = [str(w.message) for w in record if issubclass(w.category, vesk.VeskInputWarning)]
    if warning is None:
        assert messages == []
    else:
        assert len(messages) == 1 and re.search(warning, messages[0]), messages
    pd.testing.assert_frame_equal(tidy(table), tidy(vesk.wilcoxon(x, LABELS)), rtol=1e-6)
    for array, saved in zip((matrix.data, matrix.indices, matrix.indptr), before):
        np.testing.assert_array_equal(array, saved)  # the caller's matrix is untouched


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("budget", [None, 0])
def test_stored_zeros_rank_with_the_implicit_ones(x, fmt, budget):
    dense = x.copy()
    rows, cols = np.nonzero(dense == 0)
    matrix = sp.coo_matrix(
        (
            np.r_[dense[dense != 0], np.zeros(rows.size // 2, np.float32)],
            (
                np.r_[np.nonzero(dense)[0], rows[::2][: rows.size // 2]],
                np.r_[np.nonzero(dense)[1], cols[::2][: rows.size // 2]],
            ),
        ),
        shape=x.shape,
    ).asformat(fmt)
    matrix.sum_duplicates()
    stored = matrix.nnz
    assert np.count_nonzero(matrix.data) < stored
    table = vesk.wilcoxon(matrix, LABELS, memory_budget=budget)
    pd.testing.assert_frame_equal(tidy(table), tidy(vesk.wilcoxon(x, LABELS)), rtol=1e-6)
    assert matrix.nnz == stored


@pytest.mark.parametrize("budget", [np.inf, float("inf"), 0, 10**30])
def test_any_memory_budget_gives_the_same_results(x, budget):
    csr = sp.csr_matrix(x)
    pd.testing.assert_frame_equal(vesk.wilcoxon(csr, LABELS, memory_budget=budget), vesk.wilcoxon(x, LABELS))


def test_counts_are_not_suggested_for_counts(x):
    """The warning about counts names only the matrices whose values look log1p-transformed."""
    counts = np.round(np.expm1(x) * 3).astype(np.float32)
    adata = make_adata(counts, counts=counts, log1p=x)
    with pytest.warns(vesk.VeskInputWarning, match=r"Test the log-normalised values \(e.g. layer='log1p'\), or"):
        vesk.rank_genes_groups(adata, "cell_type", method="wilcoxon")
    adata = make_adata(counts, counts=counts)
    with pytest.warns(vesk.VeskInputWarning, match=r"Test the log-normalised values, or pass is_log1p=False"):
        vesk.rank_genes_groups(adata, "cell_type", method="wilcoxon")


def test_a_backed_view_is_refused_before_the_tests(x, tmp_path, monkeypatch):
    make_adata(x).write_h5ad(tmp_path / "cells.h5ad")
    view = anndata.read_h5ad(tmp_path / "cells.h5ad", backed="r")[:40]

    def no_work(*args, **kwargs):
        raise AssertionError("the tests ran")

    monkeypatch.setattr(vesk._pipeline, "run_with_fold_changes", no_work)
    with pytest.raises(ValueError, match=r"a view of a backed AnnData object.*adata.to_memory\(\)"):
        vesk.rank_genes_groups(view, "cell_type", method="wilcoxon")
    view.file.close()
