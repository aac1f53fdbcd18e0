"""End-to-end time of the vesk package against the bare chunk loop it runs, on CSR input.

    python benchmarks/package.py [--quick] [--cells N] [--genes N] [--threads N]

The bare loop is what a caller of vesk_backend writes (benchmarks/run.py): the one-vs-rest chunk test
over column chunks from a thread pool, no checks, no results layout. Measured in one run:
  * the bare loop on the CSR matrix as given, and on a CSC copy with and without the conversion time:
    whether testing a CSC copy pays for making it;
  * vesk.rank_genes_groups (AnnData in, scanpy's layout out) as it chooses (CSR converted to CSC when the
    copy fits the memory budget), and with memory_budget=0 (CSR tested as it is);
  * vesk.wilcoxon, which adds per-group means and expressing fractions to the tidy table.
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vesk  # noqa: E402
from common import QUICK, best_time, make_adata, matrix_parser, print_machine, table  # noqa: E402
from data import make_dataset, make_groups  # noqa: E402
from run import run_chunks  # noqa: E402

import vesk_backend as vb  # noqa: E402


def main(argv=None):
    parser = matrix_parser(__doc__, "a small matrix, seconds")
    parser.add_argument("--chunk-size", type=int, default=100, help="genes per chunk of the bare loop")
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

    conversion = best_time(lambda: csr.tocsc(), repeat)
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

    def package(**options):
        def call():
            vesk.rank_genes_groups(adata, "cell_type", n_jobs=args.threads, progress=False, **options)

        return best_time(call, repeat)

    timings["vesk.rank_genes_groups (CSR -> CSC copy)"] = package()
    timings["vesk.rank_genes_groups, memory_budget=0 (CSR)"] = package(memory_budget=0)
    timings["vesk.wilcoxon (CSR -> CSC copy, + means, fractions)"] = best_time(
        lambda: vesk.wilcoxon(csr, labels, n_jobs=args.threads, progress=False), repeat
    )

    baseline = timings[f"bare loop, CSR (chunks of {args.chunk_size})"]
    table(
        f"end to end on CSR input (seconds, best of {repeat}; CSR -> CSC conversion alone {conversion:.3f} s)",
        ["run", "seconds", "vs bare CSR loop"],
        [[name, f"{seconds:.3f}", f"{seconds / baseline:.2f}"] for name, seconds in timings.items()],
    )
    print(f"\ntotal benchmark time: {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
