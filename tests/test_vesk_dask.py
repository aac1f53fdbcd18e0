"""Dask arrays as the matrix, on a LocalCluster of 2 worker processes and on Dask's threads: results
bit for bit those of the in-memory run, for dense, CSR-blocked and CSC data, both kinds of test; and
a matrix on disk larger than a worker's memory limit tested with the workers within their limits.

Skipped where Dask is not installed, unless VESK_REQUIRE_DASK=1 (CI sets it) makes that a failure.
"""

import os
import threading

import anndata
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import vesk
from helpers import assert_same_uns, required_import, uns_tables
from vesk._dask import prepare_dask
from vesk._matrix import Checks

dask = required_import("dask", "VESK_REQUIRE_DASK")
da = required_import("dask.array", "VESK_REQUIRE_DASK")
distributed = required_import("distributed", "VESK_REQUIRE_DASK")

N_CELLS, N_GENES = 600, 45
SPARSE_META = sp.csr_matrix((0, 0), dtype=np.float32)


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes of one thread each, the size of CI's machine."""
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", memory_limit="1GB"
    ) as local:
        yield local


@pytest.fixture
def client(cluster):
    with distributed.Client(cluster) as connected:
        yield connected


@pytest.fixture(scope="module")
def cells():
    """log1p of normalised Poisson counts, 4 groups of uneven sizes, a few cells without a label."""
    rng = np.random.default_rng(16)
    types = rng.choice(["t1", "t2", "t10", "b"], size=N_CELLS, p=[0.5, 0.25, 0.2, 0.05])
    rates = rng.gamma(0.6, 1.0, size=N_GENES) * np.where(types[:, None] == "t2", 1.0, 0.3) + 0.05
    x = np.log1p(rng.poisson(rates, size=(N_CELLS, N_GENES)) * rng.uniform(0.5, 2.0, size=(N_CELLS, 1)))
    labels = pd.Categorical(types, categories=["t2", "t1", "t10", "b"])
    labels[[3, 100]] = np.nan
    return x.astype(np.float32), labels


# How Dask arrays hold the matrix, and the in-memory matrix the results must equal.
LAYOUTS = {
    # dense blocks chunked by cells and genes
    "dense": (lambda x: da.from_array(x, chunks=(250, 20)), lambda x: x),
    # CSR blocks of cells, as anndata reads a CSR matrix from disk: cut across cells into gene blocks
    "csr-blocks": (
        lambda x: da.from_array(x, chunks=(24, -1)).map_blocks(sp.csr_matrix, meta=SPARSE_META),
        sp.csr_matrix,
    ),
    # CSC blocks of genes, float64 values
    "csc-blocks": (
        lambda x: da.from_array(x.astype(np.float64), chunks=(-1, 16)).map_blocks(
            sp.csc_matrix, meta=sp.csc_matrix((0, 0))
        ),
        lambda x: sp.csc_matrix(x, dtype=np.float64),
    ),
}


@pytest.mark.filterwarnings("ignore:.*have no label")
@pytest.mark.parametrize("reference", [None, "t10"])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.slow
def test_cluster_results_equal_the_in_memory_ones_bit_for_bit(client, cells, layout, reference):
    x, labels = cells
    lazy, in_memory = LAYOUTS[layout]
    expected = vesk.wilcoxon(in_memory(x), labels, reference=reference, exp_post_agg=False)
    got = vesk.wilcoxon(lazy(x), labels, reference=reference, exp_post_agg=False, chunk_size=3)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)

    obs = pd.DataFrame({"cell_type": labels}, index=[f"c{i}" for i in range(N_CELLS)])
    on_disk_like = anndata.AnnData(X=lazy(x), obs=obs)
    plain = anndata.AnnData(X=in_memory(x), obs=obs)
    ref = "rest" if reference is None else reference
    vesk.rank_genes_groups(on_disk_like, "cell_type", reference=ref, pts=True, warn=False, method="wilcoxon")
    vesk.rank_genes_groups(plain, "cell_type", reference=ref, pts=True, warn=False, method="wilcoxon")
    assert_same_uns(uns_tables(on_disk_like), uns_tables(plain))
    pd.testing.assert_frame_equal(
        on_disk_like.uns["rank_genes_groups"]["pts"], plain.uns["rank_genes_groups"]["pts"], check_exact=True
    )


@pytest.mark.filterwarnings("ignore:.*have no label")
@pytest.mark.parametrize("layout", LAYOUTS)
def test_threaded_scheduler_gives_the_same_results(cells, layout):
    x, labels = cells
    lazy, in_memory = LAYOUTS[layout]
    with dask.config.set(scheduler="threads"):
        got = vesk.wilcoxon(lazy(x), labels, n_jobs=2)
    pd.testing.assert_frame_equal(got, vesk.wilcoxon(in_memory(x), labels), check_exact=True)


@pytest.mark.filterwarnings("ignore:Writing zarr v2 data")  # anndata 0.12's notice of a coming default
@pytest.mark.slow
def test_anndata_zarr_read_lazily_runs_on_the_cluster(client, cells, tmp_path):
    x, labels = cells
    obs = pd.DataFrame({"cell_type": labels}, index=[f"c{i}" for i in range(N_CELLS)])
    anndata.AnnData(X=sp.csr_matrix(x), obs=obs).write_zarr(tmp_path / "cells.zarr")
    import zarr
    from anndata.experimental import read_elem_lazy

    lazy = read_elem_lazy(zarr.open(tmp_path / "cells.zarr")["X"], chunks=(100, -1))
    assert sp.issparse(lazy._meta) and lazy.numblocks == (6, 1)
    got = anndata.AnnData(X=lazy, obs=obs)
    expected = anndata.AnnData(X=sp.csr_matrix(x), obs=obs)
    vesk.rank_genes_groups(got, "cell_type", warn=False, method="wilcoxon")
    vesk.rank_genes_groups(expected, "cell_type", warn=False, method="wilcoxon")
    assert_same_uns(uns_tables(got), uns_tables(expected))


@pytest.mark.parametrize(
    "change, error, pattern",
    [
        (lambda x: x - 1.0, ValueError, r"X has negative values"),
        (lambda x: np.where(x > 2, np.nan, x), ValueError, r"NaN or infinite"),
    ],
    ids=["negative", "NaN"],
)
def test_value_problems_in_any_block_are_refused(cells, change, error, pattern):
    x, labels = cells
    bad = x.copy()
    bad[-50:] = change(bad[-50:])  # only in the last block of cells: found as the tasks read it
    with dask.config.set(scheduler="threads"), pytest.raises(error, match=pattern):
        vesk.wilcoxon(da.from_array(bad, chunks=(100, 20)), labels, warn=False)


def damaged(matrix, damage):
    """A copy of a CSR or CSC block with one kind of damage to its arrays (the shape kept)."""
    data, indices, indptr = matrix.data.copy(), matrix.indices.copy(), matrix.indptr.copy()
    minor = matrix.shape[1] if matrix.format == "csr" else matrix.shape[0]
    middle = len(indices) // 2
    if damage == "index -1":
        indices[middle] = -1
    elif damage == "index n_minor":
        indices[middle] = minor
    else:  # a pointer above the next one
        k = len(indptr) // 2
        indptr[k] = indptr[k + 1] + 1
    return type(matrix)((data, indices, indptr), shape=matrix.shape, copy=False)


@pytest.mark.filterwarnings("ignore:.*have no label")
@pytest.mark.parametrize("damage", ["index -1", "index n_minor", "indptr decreasing"])
@pytest.mark.parametrize("layout", ["csr-blocks", "csc-blocks"])
def test_a_damaged_sparse_block_is_refused_as_in_memory(cells, layout, damage):
    x, labels = cells
    array = LAYOUTS[layout][0](x)
    last = array.numblocks[0] - 1 if layout == "csr-blocks" else array.numblocks[1] - 1
    bad = array.map_blocks(
        lambda block, block_info=None: (
            damaged(block, damage)
            if block_info[0]["chunk-location"] == ((last, 0) if layout == "csr-blocks" else (0, last))
            else block
        ),
        meta=array._meta,
    )
    with dask.config.set(scheduler="threads"), pytest.raises(vesk.VeskInputError, match=r"^X is not a valid sparse"):
        vesk.wilcoxon(bad, labels, warn=False)
    whole = damaged(LAYOUTS[layout][1](x), damage)
    with pytest.raises(vesk.VeskInputError, match=r"^X is not a valid sparse"):
        vesk.wilcoxon(whole, labels, warn=False)


@pytest.mark.filterwarnings("ignore:.*have no label")
@pytest.mark.parametrize("where", ["every block", "the last block"])
@pytest.mark.parametrize("meta", [SPARSE_META, np.empty((0, 0), np.float32)], ids=["CSR meta", "NumPy meta"])
def test_blocks_unlike_the_meta_are_refused(cells, meta, where):
    x, labels = cells
    sparse = sp.issparse(meta)
    array = da.from_array(x, chunks=(250, 20))
    last = tuple(n - 1 for n in array.numblocks)

    def block_of(block, block_info=None):
        unlike = where == "every block" or block_info[0]["chunk-location"] == last
        return sp.csr_matrix(block) if sparse != unlike else block

    found = "numpy.ndarray" if sparse else "scipy.sparse"
    pattern = rf"^X is a Dask array whose meta says its blocks are \S+ but a block is {found}.*meta="
    with dask.config.set(scheduler="threads"), pytest.raises(TypeError, match=pattern):
        vesk.wilcoxon(array.map_blocks(block_of, meta=meta), labels, warn=False)


# Dask arrays whose chunk sizes are unknown, as after indexing by a Dask array of booleans.
UNKNOWN_SIZES = {"rows": lambda a: a[a[:, 0] >= 0], "genes": lambda a: a[:, a[0] >= -1]}


@pytest.mark.parametrize(
    "via",
    [
        "the Dask checks",
        "vesk.wilcoxon",
    ],
)
@pytest.mark.parametrize("cut", UNKNOWN_SIZES.values(), ids=UNKNOWN_SIZES.keys())
def test_unknown_chunk_sizes_are_named_with_the_fix(cells, cut, via):
    x, labels = cells
    array = cut(da.from_array(x, chunks=(250, 20)))
    pattern = r"^the chunk sizes of X \(a Dask array\) are unknown.* call X.compute_chunk_sizes\(\)"
    with pytest.raises(ValueError, match=pattern):
        if via == "vesk.wilcoxon":
            vesk.wilcoxon(array, labels, warn=False)
        else:
            checks = Checks("X", is_log1p=True, allow_negative=False, warn=False)
            prepare_dask(array, keep=None, checks=checks)


@pytest.mark.filterwarnings("ignore:.*have no label")
def test_counts_warn_once_and_values_that_are_not_numbers_are_refused(cells):
    x, labels = cells
    counts = np.round(np.expm1(x))
    with dask.config.set(scheduler="threads"):
        with pytest.warns(vesk.VeskInputWarning, match=r"does not look log1p") as caught:
            vesk.wilcoxon(da.from_array(counts, chunks=(100, 20)), labels)
        assert sum("log1p" in str(w.message) for w in caught) == 1
        blocks = da.from_array(np.zeros((4, 4), dtype=object), chunks=2)
        with pytest.raises(TypeError, match=r"must be numbers"):
            vesk.wilcoxon(blocks, ["a", "a", "b", "b"])


def worker_peak_rss():
    """The process's peak resident memory since it started (VmHWM; unlike getrusage's maximum, which
    a spawned worker inherits from the process that forked it)."""
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc/self/status")


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's shadow memory in every worker leaves no meaningful memory limit",
)
@pytest.mark.slow
def test_zarr_matrix_larger_than_a_worker_completes_within_the_limits(tmp_path):
    """A dense matrix on disk, chunked by cells, of 1.2 times one worker's memory limit (of which an
    idle worker takes some 160 MB); the tasks' blocks are kept small through Dask's array.chunk-size,
    which vesk follows. Dask moves the data across cells (to disk, on a cluster)."""
    zarr = pytest.importorskip("zarr")
    limit = 500_000_000
    n_cells, n_genes, rows = 150_000, 1_000, 5_000  # 600 MB of float32
    stored = zarr.open_array(
        str(tmp_path / "x.zarr"), mode="w", shape=(n_cells, n_genes), chunks=(rows, n_genes), dtype="f4"
    )
    rng = np.random.default_rng(3)
    for lb in range(0, n_cells, rows):
        stored[lb : lb + rows] = np.log1p(rng.poisson(0.3, size=(rows, n_genes))).astype(np.float32)
    labels = rng.choice(["a", "b", "c", "d", "e"], size=n_cells)
    # The workers peak at 300-370 MB; Dask pauses a worker at 80 % of its limit, and two paused workers
    # would wait for each other for ever. Without the pause, crossing the limit ends in a restart, which
    # the test reports.
    with (
        dask.config.set({"distributed.worker.memory.pause": False}),
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", memory_limit=limit
        ) as cluster,
        distributed.Client(cluster) as client,
        dask.config.set({"array.chunk-size": "8MiB"}),
    ):
        pids = client.run(os.getpid)
        table = vesk.wilcoxon(da.from_zarr(str(tmp_path / "x.zarr")), labels, warn=False)
        assert client.run(os.getpid) == pids, "a worker was restarted"
        peaks = client.run(worker_peak_rss)
    assert len(table) == 5 * n_genes and table["pvalue"].notna().all()
    assert all(peak < limit for peak in peaks.values()), peaks
    print(f"workers' peak resident memory (MB): {sorted(round(peak / 1e6) for peak in peaks.values())}")
    in_memory = vesk.wilcoxon(stored[:, 100:110], labels, warn=False)
    np.testing.assert_array_equal(
        table[table["gene"].between(100, 109)].sort_values(["group", "gene"])["U"],
        in_memory.assign(gene=in_memory["gene"] + 100).sort_values(["group", "gene"])["U"],
    )


@pytest.mark.filterwarnings("ignore:.*have no label")
@pytest.mark.filterwarnings("ignore::UserWarning:distributed")
@pytest.mark.parametrize("victims", [[0], [1], [0, 1]], ids=["first worker", "second worker", "both workers"])
@pytest.mark.slow
def test_workers_lost_during_a_run_are_survived_bit_for_bit(cells, monkeypatch, victims):
    """Every worker is killed in turn (and both together) right after the group container reached them:
    the run re-sends what was lost and gives the in-memory results."""
    x, labels = cells
    lazy, in_memory = LAYOUTS["csr-blocks"]
    expected = vesk.wilcoxon(in_memory(x), labels, reference="t10", exp_post_agg=False)
    scatter, killed = distributed.Client.scatter, []

    def scatter_then_kill(self, data, **kwargs):
        future = scatter(self, data, **kwargs)
        if not killed:
            workers = sorted(self.scheduler_info()["workers"])
            killed.extend(workers[v] for v in victims)
            # Each worker process ends a moment later, without the scatter's reply depending on it.
            self.run(lambda: threading.Timer(0.3, os._exit, [1]).start(), workers=killed)
        return future

    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", memory_limit="1GB"
        ) as cluster,
        distributed.Client(cluster),
    ):
        monkeypatch.setattr(distributed.Client, "scatter", scatter_then_kill)
        got = vesk.wilcoxon(lazy(x), labels, reference="t10", exp_post_agg=False, chunk_size=3)
    assert len(killed) == len(victims)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)


@pytest.mark.parametrize("kind", ["dense", "csr", "csc"])
def test_a_blocks_value_sample_does_not_keep_the_block_alive(kind):
    # The run keeps every block's sample until the value checks: a view would keep every block.
    from vesk._dask import as_tested

    block = sp.random(400, 30, density=0.3, format="csr", dtype=np.float32, random_state=0)
    block = block.toarray() if kind == "dense" else block.asformat(kind)
    x, values = as_tested(block, kind != "dense", 50)
    tested = x if kind == "dense" else x.data
    assert values.sample.size and not np.shares_memory(values.sample, tested)
