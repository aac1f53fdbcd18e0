"""The marker-gene example (examples/rank_genes_groups.py), a thin caller of vesk, on small synthetic data."""

import importlib.util
import sys
from pathlib import Path

import anndata
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import vesk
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
    adata = rgg.as_anndata(data)
    adata.X = FORMATS[fmt](data.x)
    vesk.rank_genes_groups(adata, "cell_type", reference=reference or "rest", chunk_size=7, n_jobs=3)
    table = rgg.results_table(adata)

    names = sorted(set(data.labels))
    tested = [name for name in names if name != reference]
    assert list(dict.fromkeys(table["group"])) == tested
    assert rgg.marker_recovery(table, data.markers, data.gene_names, n_top=N_MARKERS + 2) == {
        name: (N_MARKERS, N_MARKERS) for name in tested}

    # Chunks of 7 genes on 3 threads give what one dense backend call over all genes gives.
    groups = vesk._groups.encode_groups(pd.Categorical(data.labels), groups=None, reference=reference,
                                        what="labels", rest="", warn=False)
    dense_test = (vb.dense_ovr_over_contiguous_col_chunk_vesk if reference is None
                  else vb.dense_ovo_over_contiguous_col_chunk_vesk)
    p, U, z, fc = dense_test(data.x.toarray(), 0, N_GENES, groups.container, True, False, True, True, "two-sided")
    for g in groups.tested:
        rows = table[table["group"] == groups.names[g]]
        genes = pd.Index(data.gene_names).get_indexer(rows["gene"])
        np.testing.assert_array_max_ulp(rows["z"].to_numpy(), z[g, genes].astype(np.float32), maxulp=1)
        np.testing.assert_allclose(rows["p"], p[g, genes], rtol=1e-12)
        np.testing.assert_allclose(2.0 ** rows["log2fc"].to_numpy(), fc[g, genes], rtol=1e-5)


def test_main_writes_the_full_table(tmp_path, capsys):
    out = tmp_path / "results.csv"
    argv = ["--cells", "300", "--genes", "40", "--types", "3", "--reference", "type02", "--chunk-size", "16",
            "--alternative", "greater", "--no-progress", "--out", str(out)]
    assert rgg.main(argv) == 0
    assert "recovered" in capsys.readouterr().out
    rows = pd.read_csv(out)
    assert list(rows.columns) == ["group", "gene", "z", "p", "p_adj", "log2fc"]
    assert len(rows) == 2 * 40
    assert set(rows["group"]) == {"type00", "type01"}
    for _, group in rows.groupby("group"):
        assert np.all(np.diff(group["z"]) <= 0)  # strongest first


def write_h5ad(data, path, storage, categories):
    x = {"csr": sp.csr_matrix, "csc": sp.csc_matrix, "dense": lambda m: m.toarray()}[storage](data.x)
    labels = pd.Categorical(data.labels, categories=categories)
    labels[5] = np.nan
    adata = anndata.AnnData(X=x, obs=pd.DataFrame({"cell_type": labels}, index=[f"c{i}" for i in range(x.shape[0])]),
                            var=pd.DataFrame(index=data.gene_names))
    adata.write_h5ad(path)


@pytest.mark.parametrize("storage", ["csr", "csc", "dense"])
def test_reads_h5ad_as_stored(data, tmp_path, storage):
    path = tmp_path / "cells.h5ad"
    write_h5ad(data, path, storage, ["type02", "type00", "type01"])
    out = tmp_path / "results.csv"
    with pytest.warns(vesk.VeskInputWarning, match="1 of 400 cells have no label"):
        assert rgg.main(["--h5ad", str(path), "--groupby", "cell_type", "--no-progress", "--out", str(out)]) == 0
    rows = pd.read_csv(out)
    assert len(rows) == 3 * N_GENES
    assert list(dict.fromkeys(rows["group"])) == ["type02", "type00", "type01"]  # category order


def test_main_reports_a_mistake_in_one_line(data, tmp_path, capsys):
    path = tmp_path / "cells.h5ad"
    write_h5ad(data, path, "csr", ["type02", "type00", "type01", "unused"])
    assert rgg.main(["--h5ad", str(path), "--groupby", "cell_type", "--no-progress"]) == 2
    error = capsys.readouterr().err
    assert error.startswith("error: ") and "'unused' (0 cells)" in error and error.count("\n") == 1
