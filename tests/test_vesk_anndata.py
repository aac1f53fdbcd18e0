"""vesk.rank_genes_groups on AnnData objects: the matrix chosen (X, layers, .raw), backed files read
a chunk of genes at a time, copies, keys, the log1p base, and results that survive an .h5ad file."""

import math
import warnings

import anndata
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import vesk
import vesk._run
import vesk._sources
import vesk._stored
from helpers import assert_same_uns, uns_tables
from vesk._zarr import open_zarr

N_CELLS, N_GENES = 150, 40


@pytest.fixture(scope="module")
def cells():
    """log1p of counts of 4 cell types (one with a missing label), as CSR float32."""
    rng = np.random.default_rng(11)
    types = rng.choice(["c1", "c2", "c10", "b"], size=N_CELLS)
    raised = rng.uniform(0.2, 3.0, size=(4, N_GENES))[pd.Index(["c1", "c2", "c10", "b"]).get_indexer(types)]
    x = np.log1p(rng.poisson(raised) * rng.uniform(0.5, 1.5, size=(N_CELLS, 1))).astype(np.float32)
    obs = pd.DataFrame(
        {"cell_type": pd.Categorical(types, categories=["c2", "c1", "c10", "b"]), "as_text": types},
        index=[f"cell{i}" for i in range(N_CELLS)],
    )
    obs.loc["cell3", "cell_type"] = np.nan
    var = pd.DataFrame(index=[f"gene{j}" for j in range(N_GENES)])
    return anndata.AnnData(X=sp.csr_matrix(x), obs=obs, var=var)


def test_categories_keep_their_order_and_text_sorts_naturally(cells):
    adata = cells.copy()
    vesk.rank_genes_groups(adata, "cell_type", warn=False, method="wilcoxon")
    assert adata.uns["rank_genes_groups"]["names"].dtype.names == ("c2", "c1", "c10", "b")
    vesk.rank_genes_groups(adata, "as_text", key_added="by_text", method="wilcoxon")
    assert adata.uns["by_text"]["names"].dtype.names == ("b", "c1", "c2", "c10")
    assert adata.uns["by_text"]["params"]["groupby"] == "as_text"
    assert "rank_genes_groups" in adata.uns  # key_added left the first results in place


@pytest.mark.filterwarnings("ignore:.*have no label")
def test_matrix_choice_follows_use_raw_and_layer(cells):
    adata = cells.copy()
    adata.layers["log1p"] = adata.X.copy()
    adata.raw = adata
    adata.X = sp.csr_matrix(np.expm1(adata.X.toarray()) * 7.5)  # not log1p: must not be the one tested
    vesk.rank_genes_groups(adata, "cell_type", key_added="raw", warn=False, method="wilcoxon")
    vesk.rank_genes_groups(adata, "cell_type", layer="log1p", key_added="layer", warn=False, method="wilcoxon")
    assert adata.uns["raw"]["params"]["use_raw"] is True
    assert adata.uns["layer"]["params"]["use_raw"] is False and adata.uns["layer"]["params"]["layer"] == "log1p"
    assert_same_uns(uns_tables(adata, "raw"), uns_tables(adata, "layer"))
    with pytest.warns(vesk.VeskInputWarning, match=r"adata.X does not look log1p"):
        vesk.rank_genes_groups(adata, "cell_type", use_raw=False, key_added="x", method="wilcoxon")


def test_copy_leaves_the_original_alone(cells):
    adata = cells.copy()
    copied = vesk.rank_genes_groups(adata, "cell_type", copy=True, warn=False, method="wilcoxon")
    assert "rank_genes_groups" not in adata.uns
    assert isinstance(copied, anndata.AnnData) and "rank_genes_groups" in copied.uns
    assert vesk.rank_genes_groups(adata, "cell_type", warn=False, method="wilcoxon") is None
    assert_same_uns(uns_tables(adata), uns_tables(copied))


@pytest.mark.parametrize("exp_post_agg", [True, False])
def test_log1p_base_is_honoured(cells, exp_post_agg):
    adata = cells.copy()
    natural = adata.X.toarray().astype(np.float64)
    adata.X = sp.csr_matrix((natural / np.log(2.0)).astype(np.float32))  # log2(1 + counts)
    adata.uns["log1p"] = {"base": 2}
    vesk.rank_genes_groups(adata, "cell_type", exp_post_agg=exp_post_agg, warn=False, method="wilcoxon")
    uns = adata.uns["rank_genes_groups"]
    x = adata.X.toarray().astype(np.float64)
    labels = adata.obs["cell_type"].to_numpy()
    kept = pd.notna(labels)
    for group in uns["names"].dtype.names:
        inside, rest = kept & (labels == group), kept & (labels != group)
        if exp_post_agg:
            fc = (np.exp2(x[inside].mean(0)) - 1 + 1e-9) / (np.exp2(x[rest].mean(0)) - 1 + 1e-9)
        else:
            fc = (np.exp2(x[inside]).mean(0) - 1 + 1e-9) / (np.exp2(x[rest]).mean(0) - 1 + 1e-9)
        genes = pd.Index(adata.var_names).get_indexer(uns["names"][group])
        np.testing.assert_allclose(uns["logfoldchanges"][group], np.log2(fc[genes]), rtol=1e-5, atol=1e-6)


def test_results_survive_an_h5ad_file(cells, tmp_path):
    adata = cells.copy()
    vesk.rank_genes_groups(adata, "cell_type", pts=True, warn=False, method="wilcoxon")
    adata.write_h5ad(tmp_path / "ranked.h5ad")
    read = anndata.read_h5ad(tmp_path / "ranked.h5ad")
    assert_same_uns(uns_tables(read), uns_tables(adata))
    pd.testing.assert_frame_equal(read.uns["rank_genes_groups"]["pts"], adata.uns["rank_genes_groups"]["pts"])
    assert read.uns["rank_genes_groups"]["params"]["groupby"] == "cell_type"


def forbid_loading(monkeypatch, backed):
    def refuse(*args, **kwargs):
        raise AssertionError("the backed matrix was loaded whole")

    monkeypatch.setattr(type(backed), "to_memory", refuse)


STORAGES = {"csr": sp.csr_matrix, "csc": sp.csc_matrix, "dense": lambda x: x.toarray()}


def stored_as(cells, storage, where):
    """`cells` with its values in `storage`, in X, a layer or .raw (X then holds other values)."""
    stored = cells.copy()
    matrix = STORAGES[storage](cells.X)
    if where == "X":
        stored.X = matrix
    elif where == "layer":
        stored.layers["log1p"] = matrix
        stored.X = sp.csr_matrix(cells.X.shape, dtype=np.float32)
    else:
        stored.X = matrix
        stored.raw = stored.copy()
        stored.X = sp.csr_matrix(cells.X.shape, dtype=np.float32)
    return stored


WHERE = {"X": {}, "layer": {"layer": "log1p"}, "raw": {"use_raw": True}}


@pytest.mark.parametrize("budget", [None, 3_000], ids=["one panel", "panels of a few genes"])
@pytest.mark.parametrize("reference", ["rest", "c10"])
@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("storage", STORAGES)
def test_backed_files_are_read_a_panel_at_a_time_with_the_in_memory_results(
    cells, tmp_path, monkeypatch, storage, where, reference, budget
):
    stored = stored_as(cells, storage, where)
    stored.write_h5ad(tmp_path / "cells.h5ad")
    in_memory = stored.copy()
    settings = {"reference": reference, "pts": True, "warn": False, **WHERE[where]}
    vesk.rank_genes_groups(in_memory, "cell_type", **settings)

    backed = anndata.read_h5ad(tmp_path / "cells.h5ad", backed="r")
    matrix = {"X": lambda: backed.X, "layer": lambda: backed.layers["log1p"], "raw": lambda: backed.raw.X}[where]()
    if hasattr(matrix, "to_memory"):  # anndata reads layers into memory even for a backed object
        forbid_loading(monkeypatch, matrix)
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message=".*loaded into memory")
        vesk.rank_genes_groups(backed, "cell_type", chunk_size=7, memory_budget=budget, **settings)
    assert_same_uns(uns_tables(backed), uns_tables(in_memory))
    for table in ("pts", "pts_rest") if reference == "rest" else ("pts",):
        pd.testing.assert_frame_equal(backed.uns["rank_genes_groups"][table], in_memory.uns["rank_genes_groups"][table])
    with pytest.raises(ValueError, match=r"copy=True needs an AnnData object in memory"):
        vesk.rank_genes_groups(backed, "cell_type", copy=True, method="wilcoxon")


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("storage", STORAGES)
def test_a_zarr_store_is_read_out_of_core_with_the_in_memory_results(cells, tmp_path, monkeypatch, storage, where):
    stored = stored_as(cells, storage, where)
    stored.write_zarr(tmp_path / "cells.zarr")
    settings = {"pts": True, "warn": False, **WHERE[where]}
    vesk.rank_genes_groups(stored, "cell_type", **settings)
    out_of_core = open_zarr(str(tmp_path / "cells.zarr"))
    matrix = {
        "X": lambda: out_of_core.X,
        "layer": lambda: out_of_core.layers["log1p"],
        "raw": lambda: out_of_core.raw.X,
    }[where]()
    assert not isinstance(matrix, np.ndarray) and not sp.issparse(matrix)  # left in the store
    if hasattr(matrix, "to_memory"):
        forbid_loading(monkeypatch, matrix)
    vesk.rank_genes_groups(out_of_core, "cell_type", chunk_size=7, memory_budget=3_000, **settings)
    assert_same_uns(uns_tables(out_of_core), uns_tables(stored))
    assert out_of_core.uns["rank_genes_groups"]["pts"].equals(stored.uns["rank_genes_groups"]["pts"])


@pytest.mark.parametrize("backed", [True, False], ids=["backed", "in memory by panels"])
@pytest.mark.parametrize("reference", ["rest", "c10"])
def test_csr_read_by_rows_gives_the_statistics_of_expm1_values_and_of_a_mask(cells, tmp_path, backed, reference):
    # Sums of expm1 values come from the blocks of rows as they are read, for the genes of the mask only.
    stored_as(cells, "csr", "X").write_h5ad(tmp_path / "cells.h5ad")
    settings = {"reference": reference, "exp_post_agg": False, "mask_var": np.arange(N_GENES) % 4 != 1, "warn": False}
    expected = anndata.read_h5ad(tmp_path / "cells.h5ad")
    vesk.rank_genes_groups(expected, "cell_type", pts=True, memory_budget=math.inf, **settings)
    got = anndata.read_h5ad(tmp_path / "cells.h5ad", backed="r" if backed else None)
    vesk.rank_genes_groups(got, "cell_type", pts=True, memory_budget=3_000, chunk_size=5, **settings)
    assert_same_uns(uns_tables(got), uns_tables(expected))
    assert got.uns["rank_genes_groups"]["pts"].equals(expected.uns["rank_genes_groups"]["pts"])


@pytest.mark.parametrize("storage", STORAGES)
def test_backed_genes_of_a_mask_are_read_alone(cells, tmp_path, storage):
    stored = stored_as(cells, storage, "X")
    stored.write_h5ad(tmp_path / "cells.h5ad")
    mask = np.arange(N_GENES) % 3 == 1
    in_memory = stored.copy()
    vesk.rank_genes_groups(in_memory, "cell_type", mask_var=mask, warn=False, method="wilcoxon")
    backed = anndata.read_h5ad(tmp_path / "cells.h5ad", backed="r")
    vesk.rank_genes_groups(
        backed, "cell_type", mask_var=mask, memory_budget=2_000, chunk_size=3, warn=False, method="wilcoxon"
    )
    assert_same_uns(uns_tables(backed), uns_tables(in_memory))


@pytest.mark.parametrize("interrupted", [False, True], ids=["finished", "interrupted"])
def test_a_csr_file_is_read_once_its_pieces_spilled_and_removed(cells, tmp_path, monkeypatch, interrupted):
    stored_as(cells, "csr", "X").write_h5ad(tmp_path / "cells.h5ad")
    in_memory = anndata.read_h5ad(tmp_path / "cells.h5ad")
    vesk.rank_genes_groups(in_memory, "cell_type", warn=False, method="wilcoxon")
    backed = anndata.read_h5ad(tmp_path / "cells.h5ad", backed="r")
    spill = tmp_path / "spill"
    spill.mkdir()
    rows_read, spilled = [], []
    read, panel = vesk._stored.Stored.read, vesk._sources.Pieces.panel

    def reading(self, lo, hi, ptr):
        rows_read.append((lo, hi))
        return read(self, lo, hi, ptr)

    def putting_together(self, lb, ub, n_rows):
        spilled.extend(path.name for folder in spill.iterdir() for path in folder.iterdir())
        if interrupted and lb > 0:
            raise KeyboardInterrupt
        return panel(self, lb, ub, n_rows)

    monkeypatch.setattr(vesk._stored.Stored, "read", reading)
    monkeypatch.setattr(vesk._sources.Pieces, "panel", putting_together)

    def run():
        return vesk.rank_genes_groups(
            backed, "cell_type", memory_budget=3_000, tmp_dir=spill, warn=False, method="wilcoxon"
        )

    if interrupted:
        with pytest.raises(KeyboardInterrupt):
            run()
        assert "rank_genes_groups" not in backed.uns
    else:
        run()
        assert_same_uns(uns_tables(backed), uns_tables(in_memory))
    # Every row once, in order, in blocks; pieces beyond the budget were on disk, and are no more.
    assert [row for lo, hi in rows_read for row in range(lo, hi)] == list(range(N_CELLS))
    assert len(rows_read) > 1 and spilled
    assert list(spill.iterdir()) == []


def test_a_spill_folder_that_fills_up_is_said_so_and_left_empty(cells, tmp_path, monkeypatch):
    stored_as(cells, "csr", "X").write_h5ad(tmp_path / "cells.h5ad")
    backed = anndata.read_h5ad(tmp_path / "cells.h5ad", backed="r")
    spill = tmp_path / "spill"
    spill.mkdir()
    write = vesk._sources.Pieces.write

    def filling_up(self, array):
        if self.file.tell() > 0:
            raise OSError(28, "No space left on device")
        write(self, array)

    monkeypatch.setattr(vesk._sources.Pieces, "write", filling_up)
    with pytest.raises(OSError, match=r"could not be written to a temporary folder in .*No space left on device"):
        vesk.rank_genes_groups(backed, "cell_type", memory_budget=3_000, tmp_dir=spill, warn=False, method="wilcoxon")
    assert list(spill.iterdir()) == [] and "rank_genes_groups" not in backed.uns


VALUE_PROBLEMS = {
    "NaN": (lambda data: np.where(np.arange(data.size) == data.size - 3, np.nan, data), ValueError, r"NaN or infinite"),
    "negative": (lambda data: np.where(np.arange(data.size) == data.size - 3, -1.0, data), ValueError, r"negative"),
    "counts": (lambda data: np.round(np.expm1(data) * 3), vesk.VeskInputWarning, r"does not look log1p"),
}


@pytest.mark.filterwarnings("ignore:.*have no label")
@pytest.mark.parametrize("problem", VALUE_PROBLEMS)
@pytest.mark.parametrize("storage", ["csr", "csc"])
def test_a_files_values_are_checked_before_any_test(cells, tmp_path, monkeypatch, storage, problem):
    # A CSR file's values are checked as its one reading goes through them, a CSC file's before it is
    # read: either way before a chunk is tested, down to the last stored value.
    change, kind, pattern = VALUE_PROBLEMS[problem]
    stored = stored_as(cells, storage, "X")
    stored.X.data = change(stored.X.data.astype(np.float64)).astype(np.float32)
    stored.write_h5ad(tmp_path / "cells.h5ad")
    backed = anndata.read_h5ad(tmp_path / "cells.h5ad", backed="r")
    tested = []

    def recorded(chunk_test):
        def run(*args):
            tested.append(chunk_test)
            return chunk_test(*args)

        return run

    for table in ("CHUNK_TESTS", "WITH_STATS"):
        monkeypatch.setattr(vesk._run, table, {key: recorded(t) for key, t in getattr(vesk._run, table).items()})
    settings = {"memory_budget": 3_000, "use_raw": False}
    if kind is ValueError:
        with pytest.raises(ValueError, match=pattern):
            vesk.rank_genes_groups(backed, "cell_type", **settings)
        assert not tested and "rank_genes_groups" not in backed.uns
    else:
        with pytest.warns(kind, match=pattern):
            vesk.rank_genes_groups(backed, "cell_type", **settings)
