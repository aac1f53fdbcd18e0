"""The cost of a Dask cluster: vesk.rank_genes_groups in memory against the same call on a
distributed.LocalCluster, on the benchmark's single-cell-like CSR data.

    python benchmarks/dask_cluster.py [--quick] [--cells N] [--genes N] [--workers N]

Measured in one run (best of a few, seconds), with as many threads in memory as the cluster has
workers (one thread each):
  * in memory: CSR in an AnnData object (tested as a CSC copy);
  * on the cluster, the matrix read lazily from a zarr store (anndata.experimental.read_elem_lazy):
    - stored CSR in blocks of cells, as anndata writes it: Dask moves it across cells to gene blocks;
    - stored CSC in blocks of genes: no data moves between workers before the tests;
  * the test's cost per stored value and core, from the in-memory run: what a plan for a larger
    matrix scales from.
Every run's results are checked equal, bit for bit, to the in-memory ones.
"""

from __future__ import annotations

import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import anndata  # noqa: E402
import dask  # noqa: E402
import distributed  # noqa: E402
import vesk  # noqa: E402
import zarr  # noqa: E402
from anndata.experimental import read_elem_lazy  # noqa: E402
from common import QUICK, WILCOXON, best_time, make_adata, matrix_parser, print_machine  # noqa: E402
from data import make_dataset  # noqa: E402

TABLES = ("names", "scores", "pvals", "pvals_adj", "logfoldchanges")


def same(a, b):
    return all(
        np.array_equal(a.uns["rank_genes_groups"][t][f], b.uns["rank_genes_groups"][t][f])
        for t in TABLES
        for f in a.uns["rank_genes_groups"][t].dtype.names
    )


def main(argv=None):
    parser = matrix_parser(__doc__, "a small matrix, seconds", threads=False)
    parser.add_argument("--workers", type=int, default=2, help="worker processes of one thread each")
    parser.add_argument("--cells-per-block", type=int, default=10_000, help="rows per stored CSR block")
    args = parser.parse_args(argv)
    if args.quick:
        (args.cells, args.genes), args.cells_per_block = QUICK, 2_000
    repeat = 1 if args.quick else 3
    print_machine(dask=dask.__version__, distributed=distributed.__version__, vesk=vesk.__version__)

    dataset = make_dataset(args.cells, args.genes, n_groups=args.groups)
    csr, nnz = dataset.csr, dataset.csr.nnz
    print(
        f"matrix: {args.cells} cells x {args.genes} genes, CSR float32, {nnz / np.prod(csr.shape):.1%} stored "
        f"({nnz * 8 / 1e6:.0f} MB of values and indices), {args.groups} groups"
    )

    in_memory = make_adata(csr, dataset.labels, args.groups)
    obs = in_memory.obs
    t_memory = best_time(
        lambda: vesk.rank_genes_groups(in_memory, "cell_type", **WILCOXON, n_jobs=args.workers, progress=False), repeat
    )
    ns_per_value = t_memory * args.workers / nnz * 1e9

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        csr_store, csc_store = os.path.join(tmp, "csr.zarr"), os.path.join(tmp, "csc.zarr")
        anndata.AnnData(X=csr, obs=obs).write_zarr(csr_store)
        anndata.AnnData(X=csr.tocsc(), obs=obs).write_zarr(csc_store)
        with (
            distributed.LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0"
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            client.run(lambda: __import__("vesk"))  # workers start with vesk loaded, as a long-lived cluster has
            for name, store, chunks in [
                (
                    f"CSR, blocks of {args.cells_per_block:,} cells (moved across cells)",
                    csr_store,
                    (args.cells_per_block, -1),
                ),
                ("CSC, blocks of 100 genes (no move)", csc_store, (-1, 100)),
            ]:
                lazy = anndata.AnnData(X=read_elem_lazy(zarr.open(store)["X"], chunks=chunks), obs=obs)
                t = best_time(lambda: vesk.rank_genes_groups(lazy, "cell_type", **WILCOXON, progress=False), repeat)
                assert same(lazy, in_memory), f"{name}: results differ from the in-memory run"
                rows.append((name, t))

    print(
        f"\nvesk.rank_genes_groups, one-vs-rest ({args.workers} threads in memory; LocalCluster of "
        f"{args.workers} worker processes x 1 thread; seconds, best of {repeat})"
    )
    print(f"{'run':<66} {'seconds':>8} {'vs memory':>10}")
    print(f"{'in memory (CSR tested as a CSC copy)':<66} {t_memory:8.2f} {1.0:10.2f}")
    for name, t in rows:
        print(f"{'LocalCluster, zarr ' + name:<66} {t:8.2f} {t / t_memory:10.2f}")
    print(
        f"\nin memory, per stored value and core: {ns_per_value:.1f} ns (checks, CSC copy, tests, statistics, results)"
    )
    print("every cluster run's results equal the in-memory ones, bit for bit")


if __name__ == "__main__":
    main()
