"""The synthetic data of `vesk demo`: the gap sampler draws the Bernoulli trials it claims, the data
are seeded, and the tests find the planted markers in every storage the package takes."""

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import vesk
from helpers import unsorted_csr
from scipy import stats
from vesk import demo

import vesk_backend as vb

N_GENES = 50
N_MARKERS = 3


@pytest.fixture(scope="module")
def data():
    # 400 cells of 3 types, each with 3 strongly raised markers among 50 genes
    return demo.synthetic_data(400, N_GENES, 3, N_MARKERS, seed=0, marker_fold=(6.0, 10.0))


@pytest.mark.parametrize("slack", [demo.SLACK_SD, -5.0], ids=["one-round", "every-pair-continued"])
def test_gap_sampler_draws_bernoulli_trials(monkeypatch, slack):
    # With a negative slack nearly every pair falls short and is finished in the second round.
    monkeypatch.setattr(demo, "SLACK_SD", slack)
    rng = np.random.default_rng(5)
    n, repeats = 300, 400
    rho = np.tile(np.array([1e-4, 0.003, 0.05, 0.3, 0.7, 0.97, 0.9999]), repeats)
    pairs, positions = demo.nonzero_positions(rng, rho, n)

    assert np.all((0 <= positions) & (positions < n))
    assert np.all(np.diff(pairs) >= 0)
    same_pair = np.diff(pairs) == 0
    assert np.all(np.diff(positions)[same_pair] > 0)  # ascending, no position twice
    # Successes per pair: Binomial(n, rho). Summed over the repeats of each rho, a z-test.
    successes = np.bincount(pairs, minlength=rho.size).reshape(repeats, -1).sum(axis=0)
    p = rho[:7]
    z = (successes - repeats * n * p) / np.sqrt(repeats * n * p * (1 - p))
    assert np.all(np.abs(z) < 5), z
    # Positions of a pair are uniform over the trials.
    assert stats.kstest((positions + 0.5) / n, "uniform").pvalue > 1e-4


def test_seeded_and_canonical(data):
    again = demo.synthetic_data(400, N_GENES, 3, N_MARKERS, seed=0, marker_fold=(6.0, 10.0))
    other = demo.synthetic_data(400, N_GENES, 3, N_MARKERS, seed=1, marker_fold=(6.0, 10.0))
    assert (data.x != again.x).nnz == 0 and list(data.labels) == list(again.labels)
    assert (data.x != other.x).nnz > 0
    x = data.x.copy()
    x.check_format(full_check=True)
    assert data.x.format == "csr" and data.x.dtype == np.float32 and data.x.has_canonical_format
    assert np.count_nonzero(data.x.data == 0) == 0
    # log1p of counts normalised to 1e4 per cell
    np.testing.assert_allclose(np.expm1(data.x.astype(np.float64)).sum(axis=1), 1e4, rtol=1e-4)


@pytest.mark.parametrize("sizes", [(0, 50, 3, 3), (400, 50, 1, 3), (400, 10, 3, 3), (400, 50, 3, 0)])
def test_sizes_that_make_no_data_set_are_refused(sizes):
    with pytest.raises(ValueError, match="must be at least"):
        demo.synthetic_data(*sizes)


def with_stored_zeros(x):
    """CSR of the same values in which every third zero is stored explicitly."""
    dense = x.toarray()
    rows, cols = np.nonzero(dense)
    zero_rows, zero_cols = np.nonzero(dense == 0)
    rows = np.concatenate([rows, zero_rows[::3]])
    cols = np.concatenate([cols, zero_cols[::3]])
    values = np.concatenate([dense[np.nonzero(dense)], np.zeros(zero_rows[::3].size, dense.dtype)])
    stored = sp.csr_matrix((values, (rows, cols)), shape=dense.shape)
    assert np.count_nonzero(stored.data == 0) > 0
    return stored


def wide_csc(x):
    """CSC with float64 values and int64 indices."""
    wide = sp.csc_matrix(x, dtype=np.float64)
    wide.indices, wide.indptr = wide.indices.astype(np.int64), wide.indptr.astype(np.int64)
    assert wide.indices.dtype == np.int64
    return wide


FORMATS = {
    "dense": lambda x: x.toarray(),
    "csr": sp.csr_matrix,
    "csc": sp.csc_matrix,
    "csr-unsorted": unsorted_csr,
    "csr-stored-zeros": with_stored_zeros,
    "csc-float64-int64": wide_csc,
}


def results_table(adata):
    uns = adata.uns["rank_genes_groups"]
    return pd.concat(
        [
            pd.DataFrame(
                {
                    "group": group,
                    "gene": uns["names"][group],
                    "z": uns["scores"][group],
                    "p": uns["pvals"][group],
                    "log2fc": uns["logfoldchanges"][group],
                }
            )
            for group in uns["names"].dtype.names
        ],
        ignore_index=True,
    )


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("reference", [None, "type1"])
def test_planted_markers_lead_their_groups(data, fmt, reference):
    adata = demo.as_anndata(data)
    adata.X = FORMATS[fmt](data.x)
    vesk.rank_genes_groups(
        adata, "cell_type", reference=reference or "rest", chunk_size=7, n_jobs=3, tie_correct=True, method="wilcoxon"
    )
    table = results_table(adata)

    names = list(data.labels.categories)
    tested = [name for name in names if name != reference]
    assert list(dict.fromkeys(table["group"])) == tested
    assert demo.marker_recovery(table, data.markers, data.gene_names, n_top=N_MARKERS + 2) == {
        name: (N_MARKERS, N_MARKERS) for name in tested
    }

    # Chunks of 7 genes on 3 threads give what one dense backend call over all genes gives.
    groups = vesk._groups.encode_groups(data.labels, groups=None, reference=reference, what="labels", warn=False)
    dense_test = (
        vb.dense_ovr_over_contiguous_col_chunk_vesk
        if reference is None
        else vb.dense_ovo_over_contiguous_col_chunk_vesk
    )
    p, U, z, fc = dense_test(data.x.toarray(), 0, N_GENES, groups.container, True, False, True, True, "two-sided")
    for g in groups.tested:
        rows = table[table["group"] == groups.names[g]]
        genes = pd.Index(data.gene_names).get_indexer(rows["gene"])
        np.testing.assert_array_max_ulp(rows["z"].to_numpy(), z[g, genes].astype(np.float32), maxulp=1)
        np.testing.assert_allclose(rows["p"], p[g, genes], rtol=1e-12)
        np.testing.assert_allclose(2.0 ** rows["log2fc"].to_numpy(), fc[g, genes], rtol=1e-5)


def test_docstring_example():
    import doctest

    finder, runner = doctest.DocTestFinder(), doctest.DocTestRunner()
    for test in finder.find(demo.synthetic_data, globs={"synthetic_data": demo.synthetic_data}):
        runner.run(test)
    results = runner.summarize(verbose=False)
    assert results.attempted > 0 and results.failed == 0
