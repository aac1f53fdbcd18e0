"""The marker-gene example (examples/rank_genes_groups.py) on small synthetic data.

Only NumPy and SciPy are needed; the test that reads an .h5ad file is skipped without anndata.
"""

import csv
import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp
from scipy import stats

import vesk_backend as vb

EXAMPLE = Path(__file__).parents[1] / "examples" / "rank_genes_groups.py"


def load_example():
    spec = importlib.util.spec_from_file_location("rank_genes_groups", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


rgg = load_example()

N_GENES = 50
N_MARKERS = 3


@pytest.fixture(scope="module")
def data():
    # 400 cells of 3 types, each with 3 strongly raised markers among 50 genes
    return rgg.synthetic_data(400, N_GENES, 3, N_MARKERS, seed=0, marker_fold=(6.0, 10.0), block=128)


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


def unsorted_csr(x):
    """CSR whose column indices run backwards within every row."""
    csr = sp.csr_matrix(x)
    for r in range(csr.shape[0]):
        row = slice(csr.indptr[r], csr.indptr[r + 1])
        csr.indices[row], csr.data[row] = csr.indices[row][::-1].copy(), csr.data[row][::-1].copy()
    csr.has_sorted_indices = False
    return csr


FORMATS = {
    "dense": lambda x: x.toarray(),
    "csr": sp.csr_matrix,
    "csc": sp.csc_matrix,
    "csr-unsorted": unsorted_csr,
    "csr-stored-zeros": with_stored_zeros,
    "csc-float64-int64": wide_csc,
}


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("reference", [None, "type01"])
def test_planted_markers_lead_their_groups(data, fmt, reference):
    groups, names = rgg.build_groups(data.labels, reference)
    results = rgg.rank_genes_groups(FORMATS[fmt](data.x), groups, group_names=names, chunk_size=7, threads=3)

    tested = [name for name in names if name != reference]
    assert [str(results.group_names[g]) for g in results.tested_groups()] == tested
    assert rgg.marker_recovery(results, data.markers, n_top=N_MARKERS + 2) == {
        name: (N_MARKERS, N_MARKERS) for name in tested}

    # Chunks of 7 genes on 3 threads give what one dense call over all genes gives.
    dense_test = (vb.dense_ovr_over_contiguous_col_chunk_vesk if reference is None
                  else vb.dense_ovo_over_contiguous_col_chunk_vesk)
    p, U, z, fc = dense_test(data.x.toarray(), 0, N_GENES, groups, True, True, True, False, "two-sided")
    np.testing.assert_array_equal(results.U, U)
    np.testing.assert_allclose(results.z, z, rtol=1e-12)
    np.testing.assert_allclose(results.pvals, p, rtol=1e-12)
    np.testing.assert_allclose(results.fold_changes, fc, rtol=1e-5)


@pytest.mark.parametrize("log10", [False, True], ids=["p", "log10-p"])
def test_benjamini_hochberg_matches_scipy(rng, log10):
    p = rng.uniform(size=(4, 300)) ** 4
    p[:, ::10] = p[:, 1::10]  # ties
    p[1, :20] = 1.0
    p[2, :] = 0.3
    expected = stats.false_discovery_control(p, axis=-1)
    if log10:
        np.testing.assert_allclose(10.0 ** rgg.benjamini_hochberg(np.log10(p), log10=True), expected, rtol=1e-10)
    else:
        np.testing.assert_allclose(rgg.benjamini_hochberg(p), expected, rtol=1e-12)


def test_benjamini_hochberg_leaves_nan_out(rng):
    p = rng.uniform(size=60) ** 3
    p[[4, 31]] = np.nan
    adjusted = rgg.benjamini_hochberg(p)
    tested = ~np.isnan(p)
    assert np.isnan(adjusted[~tested]).all()
    np.testing.assert_allclose(adjusted[tested], stats.false_discovery_control(p[tested]), rtol=1e-12)


def test_build_groups_from_labels():
    labels = ["b", "a", "c", "a", "b", "a"]
    groups, names = rgg.build_groups(labels, reference="c")
    assert names.tolist() == ["a", "b", "c"]
    assert groups.encoded_groups.tolist() == [1, 0, 2, 0, 1, 0]
    assert groups.counts.tolist() == [3, 2, 1]
    assert groups.indices.tolist() == [1, 3, 5, 0, 4, 2]
    assert groups.indptr.tolist() == [0, 3, 5, 6]
    assert groups.encoded_ref_group == 2
    assert all(a.dtype == np.uintp for a in groups[:4])

    groups, names = rgg.build_groups(labels, categories=["c", "b", "a"])
    assert names.tolist() == ["c", "b", "a"]
    assert groups.encoded_groups.tolist() == [1, 2, 0, 2, 1, 2]
    assert groups.encoded_ref_group == -1

    with pytest.raises(ValueError, match="reference group 'd' not found"):
        rgg.build_groups(labels, reference="d")
    with pytest.raises(ValueError, match="not one of the categories"):
        rgg.build_groups(labels, categories=["a", "b"])


def read_table(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def test_main_writes_the_full_table(tmp_path, capsys):
    out = tmp_path / "results.csv"
    argv = ["--cells", "300", "--genes", "40", "--types", "3", "--reference", "type02", "--chunk-size", "16",
            "--alternative", "greater", "--no-progress", "--out", str(out)]
    assert rgg.main(argv) == 0
    assert "recovered" in capsys.readouterr().out
    rows = read_table(out)
    assert list(rows[0]) == ["group", "gene", "z", "p", "p_adj", "log2fc", "U"]
    assert len(rows) == 2 * 40
    assert {row["group"] for row in rows} == {"type00", "type01"}
    z = np.array([float(row["z"]) for row in rows if row["group"] == "type00"])
    assert np.all(np.diff(z) <= 0)  # strongest first


@pytest.mark.parametrize("storage", ["csr", "csc", "dense"])
def test_reads_h5ad_as_stored(data, tmp_path, storage):
    anndata = pytest.importorskip("anndata")
    import pandas as pd

    x = {"csr": sp.csr_matrix, "csc": sp.csc_matrix, "dense": lambda m: m.toarray()}[storage](data.x)
    labels = pd.Categorical(data.labels, categories=["type02", "type00", "type01", "unused"])
    labels[5] = np.nan
    adata = anndata.AnnData(X=x, obs=pd.DataFrame({"cell_type": labels}, index=[f"c{i}" for i in range(x.shape[0])]))
    adata.var_names = data.gene_names
    path = tmp_path / "cells.h5ad"
    adata.write_h5ad(path)

    matrix, labels_read, categories, genes = rgg.load_h5ad(str(path), "cell_type")
    assert (matrix.format if sp.issparse(matrix) else "dense") == storage
    assert matrix.shape == (x.shape[0] - 1, N_GENES)
    assert categories.tolist() == ["type02", "type00", "type01"]
    assert labels_read.tolist() == np.delete(data.labels, 5).tolist()
    assert genes.tolist() == data.gene_names.tolist()
    out = tmp_path / "results.csv"
    assert rgg.main(["--h5ad", str(path), "--groupby", "cell_type", "--no-progress", "--out", str(out)]) == 0
    assert len(read_table(out)) == 3 * N_GENES
