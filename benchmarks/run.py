"""Benchmark of the six chunk tests on single-cell-like data.

    python benchmarks/run.py [--quick] [--cells N] [--genes N] [--threads N]

Measured in one run and printed as tables of ratios:
  * each chunk test against a SciPy implementation of the same test (per group
    scipy.stats.mannwhitneyu on the densified columns), on a matrix small enough for SciPy;
  * the sparse one-vs-rest tests against the sorting bound: the time np.sort takes to sort every
    column's stored values, the least work any exact rank test must do;
  * 1 thread against 2 threads (the chunk tests release the interpreter lock);
  * peak resident memory of a whole sparse one-vs-rest run against the size of the input.
The matrix is covered in column chunks from a thread pool, as a caller would.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy import stats

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import QUICK, best_time, load_matrix, matrix_parser, print_machine, save_matrix, table  # noqa: E402
from data import make_dataset, make_groups, with_index_dtype  # noqa: E402

import vesk_backend as vb  # noqa: E402

TESTS = {
    "dense ovo": vb.dense_ovo_over_contiguous_col_chunk_vesk,
    "dense ovr": vb.dense_ovr_over_contiguous_col_chunk_vesk,
    "csc ovo": vb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
    "csr ovo": vb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
    "csc ovr": vb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
    "csr ovr": vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
}
# is_log1p, use_continuity, tie_correct, exp_post_agg, alternative
OPTIONS = (True, True, True, False, "two-sided")


def matrix_for(name, data):
    kind = name.split()[0]
    if kind == "dense":
        return data["dense"]
    return data[kind]


def run_chunks(function, x, grpc, n_cols, chunk_size, threads):
    """Covers the columns in chunks from a thread pool; returns the four G x n_cols results."""
    bounds = [(lb, min(lb + chunk_size, n_cols)) for lb in range(0, n_cols, chunk_size)]
    with ThreadPoolExecutor(threads) as pool:
        parts = list(pool.map(lambda b: function(x, b[0], b[1], grpc, *OPTIONS), bounds))
    return tuple(np.concatenate([part[i] for part in parts], axis=1) for i in range(4))


def scipy_test(name, dense, labels, n_groups, ref):
    """The same tests written with scipy.stats.mannwhitneyu, one group at a time."""
    for g in range(n_groups):
        if name.endswith("ovo"):
            if g == ref:
                continue
            other = dense[labels == ref]
        else:
            other = dense[labels != g]
        stats.mannwhitneyu(dense[labels == g], other, axis=0, method="asymptotic", use_continuity=True)


def sorting_bound(csc, chunk_size=100, threads=1):
    """np.sort of every column's stored values, in chunks of columns from a thread pool as our tests run
    (NumPy's sort releases the interpreter lock)."""

    def sort_columns(lb):
        for j in range(lb, min(lb + chunk_size, csc.shape[1])):
            np.sort(csc.data[csc.indptr[j] : csc.indptr[j + 1]])

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(sort_columns, range(0, csc.shape[1], chunk_size)))


def build(n_cells, n_genes, n_groups, seed=0, dense=True):
    dataset = make_dataset(n_cells, n_genes, n_groups=n_groups, seed=seed)
    data = {"csr": dataset.csr, "csc": dataset.csr.tocsc()}
    data["csc"].sort_indices()
    if dense:
        data["dense"] = np.asfortranarray(dataset.csr.toarray())
    return data, dataset.labels


def input_bytes(matrix):
    return matrix.data.nbytes + matrix.indices.nbytes + matrix.indptr.nbytes


def memory_child(path, n_groups, chunk_size, threads):
    """Runs one sparse one-vs-rest pass over a saved CSR matrix; prints its memory figures as JSON."""

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    before_input = rss()
    csr, labels = load_matrix(path)
    grpc = make_groups(labels, n_groups)
    after_input = rss()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restarts the peak resident size (VmHWM) from the current one
    except OSError:
        pass  # the peak then also covers loading the input, an overestimate
    results = run_chunks(
        vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk, csr, grpc, csr.shape[1], chunk_size, threads
    )
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
    print(
        json.dumps(
            {
                "before_input": before_input,
                "after_input": after_input,
                "peak": peak,
                "input": input_bytes(csr),
                "results": sum(r.nbytes for r in results),
            }
        )
    )


def measure_memory(csr, labels, n_groups, chunk_size, threads):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "matrix.npz")
        save_matrix(path, csr, labels)
        out = subprocess.run(
            [
                sys.executable,
                __file__,
                "--memory-child",
                path,
                "--groups",
                str(n_groups),
                "--chunk-size",
                str(chunk_size),
                "--threads",
                str(threads),
            ],
            check=True,
            capture_output=True,
            text=True,
        )
    return json.loads(out.stdout)


def main(argv=None):
    parser = matrix_parser(__doc__, "small matrices, a minute at most")
    parser.add_argument("--chunk-size", type=int, default=100)
    parser.add_argument("--memory-child", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.memory_child:
        return memory_child(args.memory_child, args.groups, args.chunk_size, args.threads)

    if args.quick:
        args.cells, args.genes = QUICK
    repeat = 1 if args.quick else 2
    started = time.perf_counter()
    print_machine(scipy=__import__("scipy").__version__)

    # Main matrix: our tests, threads, the sorting bound, memory.
    data, labels = build(args.cells, args.genes, args.groups, dense=True)
    csr = data["csr"]
    print(
        f"matrix: {args.cells} cells x {args.genes} genes, {csr.nnz / np.prod(csr.shape):.1%} stored, "
        f"{args.groups} groups (sizes {np.bincount(labels).min()}..{np.bincount(labels).max()}), "
        f"chunks of {args.chunk_size} columns"
    )
    ref = int(np.argmax(np.bincount(labels)))
    grpcs = {"ovo": make_groups(labels, args.groups, ref), "ovr": make_groups(labels, args.groups, -1)}

    timings = {}
    rows = []
    for name, function in TESTS.items():
        x = matrix_for(name, data)
        grpc = grpcs[name.split()[1]]
        one = best_time(lambda: run_chunks(function, x, grpc, args.genes, args.chunk_size, 1), repeat)
        many = best_time(lambda: run_chunks(function, x, grpc, args.genes, args.chunk_size, args.threads), repeat)
        timings[name] = one
        rows.append([name, f"{one:.3f}", f"{many:.3f}", f"{one / many:.2f}"])
    table(
        "chunk tests on the main matrix (seconds, float32, int32 indices)",
        ["test", "1 thread", f"{args.threads} threads", "speed-up"],
        rows,
    )

    bound = best_time(lambda: sorting_bound(data["csc"], args.chunk_size), repeat)
    bound_many = best_time(lambda: sorting_bound(data["csc"], args.chunk_size, args.threads), repeat)
    rows = [
        [name, f"{timings[name]:.3f}", f"{bound:.3f}", f"{timings[name] / bound:.2f}"]
        for name in ("csr ovr", "csc ovr")
    ]
    table(
        "sparse one-vs-rest against the sorting bound (np.sort of every column's stored values, 1 thread)",
        ["test", "ours (s)", "bound (s)", "ours / bound"],
        rows,
    )
    print(
        f"the bound itself on {args.threads} threads: {bound_many:.3f} s, a speed-up of {bound / bound_many:.2f} "
        f"(the scaling the chunk tests' speed-ups above compare with)\n"
    )

    # int64 indices and float64 values on the same matrix.
    rows = []
    for name in ("csr ovr", "csc ovr"):
        for dtype, index in ((np.float32, np.int64), (np.float64, np.int32), (np.float64, np.int64)):
            x = with_index_dtype(data[name.split()[0]].astype(dtype), index)
            t = best_time(lambda: run_chunks(TESTS[name], x, grpcs["ovr"], args.genes, args.chunk_size, 1), 1)
            rows.append([name, np.dtype(dtype).name, np.dtype(index).name, f"{t:.3f}", f"{t / timings[name]:.2f}"])
    table("other value and index types (1 thread)", ["test", "values", "indices", "seconds", "vs float32/int32"], rows)

    memory = measure_memory(csr, labels, args.groups, args.chunk_size, args.threads)
    extra = memory["peak"] - memory["after_input"]
    allowed = 0.25 * memory["input"] + memory["results"]
    table(
        "peak resident memory of a csr ovr run (MB)",
        ["input", "results", "peak above input", "allowed (25% input + results)", "ratio"],
        [
            [
                f"{memory['input'] / 2**20:.1f}",
                f"{memory['results'] / 2**20:.1f}",
                f"{extra / 2**20:.1f}",
                f"{allowed / 2**20:.1f}",
                f"{extra / allowed:.2f}",
            ]
        ],
    )

    # SciPy on a matrix small enough for it.
    cells, genes = (5_000, 20) if args.quick else (20_000, 50)
    small, small_labels = build(cells, genes, args.groups, seed=1, dense=True)
    small_ref = int(np.argmax(np.bincount(small_labels)))
    small_grpcs = {
        "ovo": make_groups(small_labels, args.groups, small_ref),
        "ovr": make_groups(small_labels, args.groups, -1),
    }
    rows = []
    for name, function in TESTS.items():
        x = matrix_for(name, small)
        ours = best_time(
            lambda: run_chunks(function, x, small_grpcs[name.split()[1]], genes, args.chunk_size, 1), repeat
        )
        theirs = best_time(lambda: scipy_test(name, small["dense"], small_labels, args.groups, small_ref), 1)
        rows.append([name, f"{ours:.4f}", f"{theirs:.3f}", f"{theirs / ours:.0f}"])
    table(
        f"against scipy.stats.mannwhitneyu per group, on {cells} cells x {genes} genes (seconds, 1 thread; "
        f"the main matrix would take SciPy too long)",
        ["test", "ours", "scipy", "scipy / ours"],
        rows,
    )

    print(f"\ntotal benchmark time: {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
