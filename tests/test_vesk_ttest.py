"""scanpy's t-tests in vesk.rank_genes_groups: Welch's t-test from the engine's group sums and sums of
squares, checked against SciPy's t-test of the cells' own values, in every layout and source; the
method as a setting (its default, its refusals) and -log10 p where p underflows."""

import math

import anndata
import dask.array as da
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import vesk
from scipy import stats
from vesk import _kernels
from vesk._groups import encode_groups
from vesk._pipeline import Settings, find_markers

N_CELLS, N_GENES = 240, 30
TYPES = ["a", "b", "c", "d"]


@pytest.fixture(scope="module")
def cells():
    """log1p counts of four cell types of unequal sizes, some genes raised in one type, one gene all
    zero and one the same in every cell (no variance anywhere)."""
    rng = np.random.default_rng(5)
    types = rng.choice(TYPES, size=N_CELLS, p=[0.5, 0.25, 0.15, 0.1])
    means = rng.uniform(0.1, 2.0, size=(len(TYPES), N_GENES))
    means[:, 3] *= [4.0, 1.0, 1.0, 1.0]
    counts = rng.poisson(means[pd.Index(TYPES).get_indexer(types)])
    counts[:, 0] = 0
    counts[:, 1] = 2
    x = np.log1p(counts).astype(np.float32)
    obs = pd.DataFrame({"cell_type": pd.Categorical(types, categories=TYPES)}, index=[f"c{i}" for i in range(N_CELLS)])
    return anndata.AnnData(X=sp.csr_matrix(x), obs=obs, var=pd.DataFrame(index=[f"g{j}" for j in range(N_GENES)]))


def expected(adata, group, reference, overestimate, alternative="two-sided"):
    """SciPy's Welch t-test of the group's cells against the rest's (or the reference's), gene by gene
    from the values themselves; scanpy's 0 and 1 where it is undefined."""
    x = adata.X.toarray().astype(np.float64)
    labels = np.asarray(adata.obs["cell_type"])
    mine = x[labels == group]
    other = x[labels != group] if reference == "rest" else x[labels == reference]
    n_other = len(mine) if overestimate else len(other)
    with np.errstate(divide="ignore", invalid="ignore"):
        t, p = stats.ttest_ind_from_stats(
            mine.mean(0),
            mine.std(0, ddof=1),
            len(mine),
            other.mean(0),
            other.std(0, ddof=1),
            n_other,
            equal_var=False,
            alternative=alternative,
        )
    return np.where(np.isnan(t), 0.0, t), np.where(np.isnan(p), 1.0, p)


def by_gene(uns, table, group):
    return dict(zip(uns["names"][group], uns[table][group]))


LAYOUTS = {
    "csr": lambda x: sp.csr_matrix(x),
    "csc": lambda x: sp.csc_matrix(x),
    "dense": lambda x: x.toarray(),
    "dask-dense": lambda x: da.from_array(x.toarray(), chunks=(100, 7)),
    "dask-csr": lambda x: da.from_array(sp.csr_matrix(x), chunks=(100, 30), asarray=False),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize(
    "method, reference, alternative",
    [
        ("t-test", "rest", "two-sided"),
        ("t-test_overestim_var", "rest", "two-sided"),
        ("t-test", "b", "greater"),
        ("t-test_overestim_var", "c", "less"),
    ],
)
def test_t_tests_are_scipys_welch_tests_in_every_layout(cells, layout, method, reference, alternative):
    adata = cells.copy()
    adata.X = layout(cells.X)
    vesk.rank_genes_groups(adata, "cell_type", method=method, reference=reference, alternative=alternative, pts=True)
    uns = adata.uns["rank_genes_groups"]
    assert uns["params"]["method"] == method
    for group in uns["names"].dtype.names:
        t, p = expected(cells, group, reference, method.endswith("overestim_var"), alternative)
        scores, pvals = by_gene(uns, "scores", group), by_gene(uns, "pvals", group)
        genes = list(cells.var_names)
        np.testing.assert_allclose([scores[g] for g in genes], t.astype(np.float32), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose([pvals[g] for g in genes], p, rtol=1e-8, atol=1e-300)
        assert scores["g0"] == 0 and pvals["g0"] == 1  # no values, no variance: scanpy's 0 and 1
        assert scores["g1"] == 0 and pvals["g1"] == 1


def test_same_results_from_every_source(cells, tmp_path):
    """The group statistics, and so the t-tests, are the same bits from memory, a backed file and a
    Dask array."""
    results = []
    for how in ("memory", "backed", "dask"):
        adata = cells.copy()
        if how == "backed":
            adata.write_h5ad(tmp_path / "cells.h5ad")
            adata = anndata.read_h5ad(tmp_path / "cells.h5ad", backed="r")
        elif how == "dask":
            adata.X = da.from_array(cells.X, chunks=(240, 11), asarray=False)
        out = (
            vesk.rank_genes_groups(adata, "cell_type", method="t-test", copy=how != "backed")
            if how != "backed"
            else None
        )
        if how == "backed":
            adata = vesk.rank_genes_groups(adata, "cell_type", method="t-test", copy=False) or adata
        uns = (out or adata).uns["rank_genes_groups"]
        results.append({t: uns[t] for t in ("names", "scores", "pvals", "logfoldchanges")})
    for other in results[1:]:
        for table, values in results[0].items():
            for group in values.dtype.names:
                np.testing.assert_array_equal(other[table][group], values[group])


def test_group_stats_kernels_sum_values_and_squares(cells):
    grouping = encode_groups(cells.obs["cell_type"].array, groups="all", reference=None, what="labels", warn=False)
    x = cells.X.toarray().astype(np.float64)
    codes = np.asarray(grouping.container.encoded_groups)
    sums = np.array([x[codes == c].sum(0) for c in range(grouping.n_codes)])
    squares = np.array([(x[codes == c] ** 2).sum(0) for c in range(grouping.n_codes)])
    nonzero = np.array([(x[codes == c] != 0).sum(0) for c in range(grouping.n_codes)])
    for kernel, matrix in (
        (_kernels.dense_group_stats, cells.X.toarray()),
        (_kernels.csc_group_stats, cells.X.tocsc()),
        (_kernels.csr_group_stats, cells.X),
    ):
        got = kernel(matrix, 4, 20, grouping.container)
        for values, want in zip(got, (sums, squares, nonzero)):
            np.testing.assert_allclose(values, want[:, 4:20], rtol=1e-12)
    # CSR walks its rows, CSC its columns: each sum receives its values in the same order, the same bits.
    for from_rows, from_columns in zip(
        _kernels.csr_group_stats(cells.X, 3, 29, grouping.container),
        _kernels.csc_group_stats(cells.X.tocsc(), 3, 29, grouping.container),
    ):
        np.testing.assert_array_equal(from_rows, from_columns)
    with pytest.raises(ValueError):
        _kernels.dense_group_stats(cells.X.toarray(), 0, N_GENES + 1, grouping.container)


def broken_pointer(x):
    x = x.copy()
    x.indptr[5] = x.nnz + 10  # a row's entries beyond the stored ones
    return x


def few_rows(x):
    return sp.csr_matrix((x.data, x.indices, x.indptr[:-40]), shape=(x.shape[0] - 40, x.shape[1]))


def too_few_pointers(x):
    x = x.copy()
    x.indptr = x.indptr[:-1]
    return x


@pytest.mark.parametrize(
    "kernel, damage, error",
    [
        (_kernels.csr_group_stats, broken_pointer, r"row 4 has entries \[\d+, \d+\) of \d+"),
        (_kernels.csr_group_stats, too_few_pointers, "rows but indptr has"),
        (_kernels.csr_group_stats, few_rows, "Group indices not compatible with values to index"),
        (_kernels.csc_group_stats, lambda x: few_rows(x).tocsc(), "Group indices not compatible with values to index"),
    ],
    ids=["pointer beyond the entries", "a pointer missing", "fewer rows than codes", "fewer rows than codes, csc"],
)
def test_group_stats_refuse_broken_structure(cells, kernel, damage, error):
    """A matrix whose rows are not the group codes' is refused; pointers beyond the stored entries or
    missing abort: nothing is read outside the arrays."""
    from vesk_backend import PanicException

    grouping = encode_groups(cells.obs["cell_type"].array, groups="all", reference=None, what="labels", warn=False)
    kind = ValueError if error.startswith("Group indices") else PanicException
    with pytest.raises(kind, match=error):
        kernel(damage(cells.X), 0, N_GENES, grouping.container)


def test_the_default_method_is_scanpys_t_test_and_logreg_is_scanpys(cells):
    adata = cells.copy()
    vesk.rank_genes_groups(adata, "cell_type")
    assert adata.uns["rank_genes_groups"]["params"]["method"] == "t-test"
    with pytest.raises(ValueError, match=r"method='logreg'.*scanpy\.tl\.rank_genes_groups"):
        vesk.rank_genes_groups(adata, "cell_type", method="logreg")
    with pytest.raises(ValueError, match=r"method must be one of 'wilcoxon', 't-test', 't-test_overestim_var'"):
        vesk.rank_genes_groups(adata, "cell_type", method="t_test")


def test_tidy_table_has_the_methods_own_columns(cells):
    settings = Settings.checked(groupby="cell_type", method="t-test", warn=False)
    table = find_markers(cells.copy(), settings, table=True).table
    assert "t" in table and not {"U", "auc", "z"} & set(table.columns)
    settings = Settings.checked(groupby="cell_type", method="wilcoxon", warn=False)
    table = find_markers(cells.copy(), settings, table=True).table
    assert {"U", "auc", "z"} <= set(table.columns) and "t" not in table


def test_underflowing_p_values_keep_their_log10_from_the_t_distribution():
    """Groups so far apart that p is 0 in double: -log10 p comes from Student's t tail in log space,
    finite and larger than any normal double's, and it orders the genes as t does."""
    rng = np.random.default_rng(2)
    n = 400
    labels = np.repeat(["hi", "lo"], n // 2)
    x = rng.normal(0.0, 1.0, size=(n, 5)) * [0.5, 0.3, 0.2, 0.1, 0.05]
    x[: n // 2] += 10.0
    adata = anndata.AnnData(
        X=np.abs(x).astype(np.float64) + 0.01, obs=pd.DataFrame({"g": labels}, index=[str(i) for i in range(n)])
    )
    vesk.rank_genes_groups(adata, "g", method="t-test", groups=["hi"])
    uns = adata.uns["rank_genes_groups"]
    pvals, logs = uns["pvals"]["hi"], uns["pvals_log10"]["hi"]
    assert np.all(pvals == 0) and np.all(np.isfinite(logs)) and np.all(logs < math.log10(np.finfo(float).tiny))
    assert np.all(np.diff(logs) >= 0)  # strongest first: smallest p first
