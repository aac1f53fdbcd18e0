"""End-to-end time of the vesk package against the bare chunk loop it runs, on CSR input.

    python benchmarks/package.py [--quick] [--cells N] [--genes N] [--threads N]

The bare loop is what a caller of vesk_backend writes (benchmarks/run.py): the one-vs-rest chunk test
over column chunks from a thread pool, no checks, no results layout. Measured in one run:
  * the bare loop on the CSR matrix as given, and on a CSC copy with and without the conversion time
    (the package's conversion, on the same threads): whether testing a CSC copy pays for making it;
  * vesk.rank_genes_groups (AnnData in, scanpy's layout out);
  * vesk.wilcoxon, which adds per-group means and expressing fractions to the tidy table (the engine
    gathers them while it tests), on the CSR matrix and on the same matrix dense (--dense, the default
    up to 50,000 cells).
The package's runs are taken in turn, round after round, so that a slow spell of a shared machine falls
on all of them.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vesk  # noqa: E402
from common import QUICK, WILCOXON, best_time, best_times, make_adata, matrix_parser, print_machine, table  # noqa: E402
from data import make_dataset, make_groups  # noqa: E402
from run import run_chunks  # noqa: E402
from vesk._sources import csc_copy  # noqa: E402

import vesk_backend as vb  # noqa: E402


def main(argv=None):
    parser = matrix_parser(__doc__, "a small matrix, seconds")
    parser.add_argument("--chunk-size", type=int, default=100, help="genes per chunk of the bare loop")
    parser.add_argument(
        "--dense",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="also time vesk.wilcoxon on the matrix made dense (default: up to 50,000 cells)",
    )
    args = parser.parse_args(argv)
    if args.quick:
        args.cells, args.genes = QUICK
    repeat = 1 if args.quick else 3
    started = time.perf_counter()
    print_machine(vesk=vesk.__version__)

    dataset = make_dataset(args.cells, args.genes, n_groups=args.groups)
    csr, codes = dataset.csr, dataset.labels
    print(
        f"matrix: {args.cells} cells x {args.genes} genes, CSR float32, {csr.nnz / np.prod(csr.shape):.1%} "
        f"stored, {args.groups} groups; {args.threads} threads"
    )
    grpc = make_groups(codes, args.groups)
    adata = make_adata(csr, codes, args.groups)
    labels = adata.obs["cell_type"].array

    def bare(function, x, chunk_size):
        return best_time(lambda: run_chunks(function, x, grpc, args.genes, chunk_size, args.threads), repeat)

    conversion = best_time(lambda: csc_copy(csr, args.threads), repeat)
    csc = csr.tocsc()
    csr_chunk = max(args.chunk_size, 256)
    timings = {
        f"bare loop, CSR (chunks of {args.chunk_size})": bare(
            vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk, csr, args.chunk_size
        ),
        f"bare loop, CSR (chunks of {csr_chunk})": bare(
            vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk, csr, csr_chunk
        ),
        "bare loop, CSC copy (conversion not counted)": bare(
            vb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk, csc, args.chunk_size
        ),
    }
    timings["bare loop, CSC copy + conversion"] = timings["bare loop, CSC copy (conversion not counted)"] + conversion

    rgg, wilcoxon, dense = (
        "vesk.rank_genes_groups",
        "vesk.wilcoxon (+ means, fractions)",
        "vesk.wilcoxon, the matrix dense",
    )
    calls = {
        rgg: lambda: vesk.rank_genes_groups(adata, "cell_type", **WILCOXON, n_jobs=args.threads, progress=False),
        wilcoxon: lambda: vesk.wilcoxon(csr, labels, n_jobs=args.threads, progress=False),
    }
    if args.dense if args.dense is not None else args.cells <= 50_000:
        matrix = csr.toarray()
        calls[dense] = lambda: vesk.wilcoxon(matrix, labels, n_jobs=args.threads, progress=False)
    for call in calls.values():  # the first call imports what the package loads lazily
        call()
    timings.update(best_times(calls, max(repeat, 3)))

    baseline = timings[f"bare loop, CSR (chunks of {args.chunk_size})"]
    table(
        f"end to end on CSR input (seconds, best of {repeat}; CSR -> CSC conversion alone {conversion:.3f} s)",
        ["run", "seconds", "vs bare CSR loop"],
        [[name, f"{seconds:.3f}", f"{seconds / baseline:.2f}"] for name, seconds in timings.items()],
    )
    print(f"{wilcoxon} / {rgg}: {timings[wilcoxon] / timings[rgg]:.2f}")
    if dense in timings:
        print(f"{dense} / {rgg} on CSR: {timings[dense] / timings[rgg]:.2f}")
    print(f"\ntotal benchmark time: {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
