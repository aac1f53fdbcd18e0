"""Time and memory of vesk.rank_genes_groups by where the matrix is: in memory as CSR or CSC, or in an
.h5ad file opened with backed="r" (CSR or CSC on disk), one-vs-rest and against a reference.

    python benchmarks/sources.py [--quick] [--cells N ...] [--genes N] [--threads N] [--budget MB]

Each measurement runs in a fresh process: the matrix is loaded (or the file opened), then the call is
timed while a thread samples the process's resident memory every 5 ms; "extra" is the peak during the
call above the memory before it (the input itself is not counted; for a backed file nothing of the
matrix is in memory before the call, and HDF5's own caches, there from a file's first read on, are
counted before it). The children run with MALLOC_MMAP_THRESHOLD_=65536, so that the resident memory
follows what is alive rather than what glibc keeps for reuse. The in-memory rows are the reference of
each size: the backed runs give their results bit for bit (checked here), and their extra memory is
bounded by the budget (default: half the free memory; --budget sets it, as a file several times the
budget shows).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import WILCOXON, PeakResident, categories, make_adata, print_machine, table  # noqa: E402

QUICK_CELLS = (20_000,)
FULL_CELLS = (200_000, 800_000)
WAYS = {
    "in memory, CSR": ("csr", False),
    "in memory, CSC": ("csc", False),
    "backed, CSR": ("csr", True),
    "backed, CSC": ("csc", True),
    "zarr store, CSR": ("zarr", True),
}


def child(path, backed, reference, threads, budget):
    """In the child process: one timed call; prints a JSON line with the time, the extra memory and a
    digest of the results."""
    import anndata
    import vesk

    if path.endswith(".zarr"):
        from vesk._zarr import open_zarr

        adata = open_zarr(path)
    else:
        adata = anndata.read_h5ad(path, backed="r" if backed else None)
    if backed and not path.endswith(".zarr"):
        # HDF5's caches and free lists, there from a file's first read on and kept: not the run's.
        for name in ("data", "indices"):
            adata.X.group[name][: 1 << 20]
    with PeakResident() as memory:
        started = time.perf_counter()
        vesk.rank_genes_groups(
            adata,
            "cell_type",
            **WILCOXON,
            reference=reference,
            n_jobs=threads,
            memory_budget=budget,
            progress=False,
            warn=False,
        )
        seconds = time.perf_counter() - started
    uns = adata.uns["rank_genes_groups"]
    digest = float(
        sum(np.nansum(uns["pvals"][g]) + np.nansum(uns["logfoldchanges"][g]) for g in uns["names"].dtype.names)
    )
    print(json.dumps({"seconds": seconds, "extra": memory.extra, "digest": digest}))


def measure(path, backed, reference, threads, budget):
    arguments = [sys.executable, __file__, "--child", path, str(int(backed)), reference, str(threads), str(budget)]
    # Large blocks mapped and unmapped as they are allocated and freed, so that the resident memory
    # follows what is alive (glibc otherwise keeps freed blocks for reuse, and the peak shows them).
    environment = {**os.environ, "MALLOC_MMAP_THRESHOLD_": "65536"}
    done = subprocess.run(arguments, capture_output=True, text=True, check=True, env=environment)
    return json.loads(done.stdout.strip().splitlines()[-1])


def write_files(folder, n_cells, n_genes, n_groups):
    from data import make_dataset

    dataset = make_dataset(n_cells, n_genes, n_groups=n_groups)
    csr = dataset.csr
    paths = {}
    for storage in ("csr", "csc"):
        adata = make_adata(csr if storage == "csr" else csr.tocsc(), dataset.labels, n_groups)
        paths[storage] = os.path.join(folder, f"cells_{n_cells}_{storage}.h5ad")
        adata.write_h5ad(paths[storage])
        if storage == "csr":
            paths["zarr"] = os.path.join(folder, f"cells_{n_cells}_csr.zarr")
            adata.write_zarr(paths["zarr"])
    return paths, csr.nnz


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="one small matrix, seconds")
    parser.add_argument("--cells", type=int, nargs="+", default=list(FULL_CELLS))
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--groups", type=int, default=20)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--budget", type=float, default=None, help="MB a run may spend (default: vesk's)")
    parser.add_argument("--ways", nargs="+", default=list(WAYS), choices=list(WAYS))
    parser.add_argument("--tests", nargs="+", default=["rest", "reference"], choices=["rest", "reference"])
    args = parser.parse_args(argv)
    if args.quick:
        args.cells, args.genes = list(QUICK_CELLS), 200
    budget = "None" if args.budget is None else str(int(args.budget * 2**20))
    print_machine()
    for n_cells in args.cells:
        with tempfile.TemporaryDirectory() as folder:
            paths, nnz = write_files(folder, n_cells, args.genes, args.groups)
            size = os.path.getsize(paths["csr"])
            rows = []
            references = {"rest": "rest", "reference": categories(args.groups)[0]}
            for reference in (references[test] for test in args.tests):
                digests = set()
                for way in args.ways:
                    storage, backed = WAYS[way]
                    got = measure(paths[storage], backed, reference, args.threads, budget)
                    digests.add(got["digest"])
                    rows.append(
                        [
                            way,
                            "one-vs-rest" if reference == "rest" else "vs reference",
                            f"{got['seconds']:.2f}",
                            f"{got['extra'] / 2**20:,.0f}",
                            "" if args.budget is None else f"{got['extra'] / (args.budget * 2**20):.2f}",
                        ]
                    )
                assert len(digests) == 1, f"results differ between the ways of giving the matrix: {digests}"
            table(
                f"{n_cells:,} cells x {args.genes:,} genes, {nnz:,} stored values, CSR file {size / 2**20:,.0f} MiB; "
                f"budget {'vesk default' if args.budget is None else f'{args.budget:g} MB'}, {args.threads} threads",
                ["matrix", "test", "seconds", "extra MiB", "extra / budget"],
                rows,
            )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        path, backed, reference, threads, budget = sys.argv[2:7]
        child(path, backed == "1", reference, int(threads), None if budget == "None" else int(budget))
    else:
        main()
