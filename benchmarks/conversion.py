"""The CSR to CSC conversion alone, in ns per stored value, beside a plain copy of the same arrays and
SciPy's tocsc().

    python benchmarks/conversion.py [--quick] [--cells N] [--genes N] [--rounds N] [--index int32|int64] [--run]

Timed in turn, round after round (least time of each), on 1 and 2 threads: the engine's conversion into
new arrays, as the package's CSC copy makes it (`vesk._sources.csc_copy`), and into arrays kept from
round to round (`out=`, as the blocks of a CSR file are converted: no new pages to fault in); a copy of
data and indices into new arrays and into kept ones; SciPy's tocsc() (1 thread). With --run, also
vesk.rank_genes_groups on the same matrix (AnnData, 1 and 2 threads), and the conversion's share of it.
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vesk  # noqa: E402
from common import QUICK, WILCOXON, make_adata, matrix_parser, print_machine, table  # noqa: E402
from data import make_dataset, with_index_dtype  # noqa: E402
from vesk import _kernels  # noqa: E402


def main(argv=None):
    parser = matrix_parser(__doc__, "a small matrix, seconds", threads=False)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--index", choices=["int32", "int64"], default="int32")
    parser.add_argument("--run", action="store_true", help="also time vesk.rank_genes_groups on the matrix")
    args = parser.parse_args(argv)
    if args.quick:
        args.cells, args.genes = QUICK
        args.rounds = min(args.rounds, 3)
    print_machine(vesk=vesk.__version__)
    dataset = make_dataset(args.cells, args.genes, n_groups=args.groups, seed=1)
    csr = with_index_dtype(dataset.csr, np.dtype(args.index))
    nnz = csr.nnz
    print(f"matrix: {args.cells} cells x {args.genes} genes, CSR float32, {args.index} indices, {nnz:,} stored")

    kept = (
        np.empty(nnz, csr.data.dtype),
        np.empty(nnz, csr.indices.dtype),
        np.empty(csr.shape[1] + 1, csr.indices.dtype),
    )
    kept_copy = (np.empty_like(csr.data), np.empty_like(csr.indices))

    def copy_into():
        np.copyto(kept_copy[0], csr.data)
        np.copyto(kept_copy[1], csr.indices)

    calls = {
        "copy of data and indices, new arrays": lambda: (csr.data.copy(), csr.indices.copy()),
        "copy of data and indices, kept arrays": copy_into,
        "scipy tocsc()": csr.tocsc,
    }
    for threads in (1, 2):
        calls[f"vesk, new arrays, {threads} thread{'s' if threads > 1 else ''}"] = lambda t=threads: (
            _kernels.csr_to_csc(csr, t, None)
        )
        calls[f"vesk, kept arrays, {threads} thread{'s' if threads > 1 else ''}"] = lambda t=threads: (
            _kernels.csr_to_csc(csr, t, kept)
        )
    if args.run:
        adata = make_adata(csr, dataset.labels, args.groups)
        for threads in (1, 2):
            calls[f"vesk.rank_genes_groups, {threads} thread{'s' if threads > 1 else ''}"] = lambda t=threads: (
                vesk.rank_genes_groups(adata, "cell_type", **WILCOXON, n_jobs=t, progress=False)
            )
        calls[next(reversed(calls))]()  # the first call imports what the package loads lazily
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(args.rounds):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - start)
    table(
        f"CSR to CSC (least of {args.rounds} rounds)",
        ["run", "ms", "ns per value"],
        [[name, f"{1e3 * seconds:.1f}", f"{1e9 * seconds / nnz:.2f}"] for name, seconds in best.items()],
    )
    if args.run:
        for threads in (1, 2):
            plural = "s" if threads > 1 else ""
            share = (
                best[f"vesk, new arrays, {threads} thread{plural}"]
                / best[f"vesk.rank_genes_groups, {threads} thread{plural}"]
            )
            print(f"the conversion's share of rank_genes_groups on {threads} thread{plural}: {share:.1%}")


if __name__ == "__main__":
    sys.exit(main())
