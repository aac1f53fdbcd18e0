"""The instruction-set levels side by side on this machine: every chunk test under each `VESK_SIMD`
level the CPU can run, and under no setting (the default), against np.sort of the same values.

    python benchmarks/levels.py [--quick] [--cells N ...] [--genes N] [--rounds N]

Each level runs in a process of its own (the level is read once per process); the processes take
turns, round after round, and each figure is the least time over the rounds, so that a slow spell of a
shared machine falls on every level alike. Tested: the six chunk tests on 1 thread over every column
(chunks of 100 genes, one-vs-rest and against a reference), on single-cell-like data (log1p of
normalised counts, about 8 % stored) and on tie-heavy data (the same values rounded to a few levels),
at each number of cells asked for. The bound is np.sort of each column's stored values (sparse) or of
each whole column (dense), the least work any exact rank test must do. The last columns say which level
was fastest and how far the default is from it (the default should be within 5 % of the fastest).
Each vector level runs as the engine runs it (its vector sort or the radix sort by column size,
whichever it measured faster at the first sort) and, as "LEVEL vector", with its vector sort forced
wherever it applies (VESK_SORT=vector).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import load_matrix, print_machine, save_matrix, table  # noqa: E402
from data import make_dataset, make_groups, tie_heavy  # noqa: E402

TESTS = {
    "dense ovr": "dense_ovr_over_contiguous_col_chunk_vesk",
    "dense ovo": "dense_ovo_over_contiguous_col_chunk_vesk",
    "csc ovr": "csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk",
    "csc ovo": "csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk",
    "csr ovr": "csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk",
    "csr ovo": "csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk",
}
OPTIONS = (True, False, True, True, "two-sided")  # is_log1p, use_continuity, tie_correct, exp_post_agg, alternative
CHUNK = 100
DENSE_MAX = 50_000_000  # entries: larger matrices skip the dense tests (memory)


def cpu_levels() -> list[str]:
    """The levels this CPU can run, as the engine decides them (its flags, from /proc/cpuinfo)."""
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as info:
            flags = set(next((line for line in info if line.startswith("flags")), "").split())
    except OSError:
        flags = set()
    levels = ["portable"]
    if {"avx2", "bmi2", "popcnt"} <= flags:
        levels.append("avx2")
        if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= flags:
            levels.append("avx512")
    return levels


def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as info:
            return next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")), "?")
    except OSError:
        return "?"


def child(path: str, tests: list[str]) -> None:
    """Runs in a process of its own: times each test once over every column, prints JSON."""
    import vesk_backend as vb

    csr, labels = load_matrix(path)
    n_groups = int(labels.max()) + 1
    inputs = {"csr": csr, "csc": csr.tocsc()}
    if csr.shape[0] * csr.shape[1] <= DENSE_MAX:
        inputs["dense"] = np.asfortranarray(csr.toarray())
    times = {}
    for name in tests:
        kind, side = name.split()
        if kind not in inputs:
            continue
        grpc = make_groups(labels, n_groups, ref=-1 if side == "ovr" else 0)
        function = getattr(vb, TESTS[name])
        x = inputs[kind]
        started = time.perf_counter()
        for lb in range(0, csr.shape[1], CHUNK):
            function(x, lb, min(lb + CHUNK, csr.shape[1]), grpc, *OPTIONS)
        times[name] = time.perf_counter() - started
    print(json.dumps(times))


def sort_bound(csr) -> dict[str, float]:
    """np.sort of every column's stored values (sparse) and of every whole column (dense), least of 3."""
    csc = csr.tocsc()
    best_sparse = best_dense = float("inf")
    dense = np.asfortranarray(csr.toarray()) if csr.shape[0] * csr.shape[1] <= DENSE_MAX else None
    for _ in range(3):
        started = time.perf_counter()
        for j in range(csc.shape[1]):
            np.sort(csc.data[csc.indptr[j] : csc.indptr[j + 1]])
        best_sparse = min(best_sparse, time.perf_counter() - started)
        if dense is not None:
            started = time.perf_counter()
            for j in range(dense.shape[1]):
                np.sort(dense[:, j])
            best_dense = min(best_dense, time.perf_counter() - started)
    return {"sparse": best_sparse, "dense": best_dense}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="one small matrix, one round (CI keeps it working)")
    parser.add_argument("--cells", type=int, nargs="+", default=[20_000, 200_000])
    parser.add_argument("--genes", type=int, default=600)
    parser.add_argument("--groups", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tests", nargs="+", default=list(TESTS), choices=list(TESTS))
    parser.add_argument("--child", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.tests)
        return 0
    sizes, genes, rounds = ([3_000], 60, 1) if args.quick else (args.cells, args.genes, args.rounds)
    levels = cpu_levels()
    # Each vector level as the engine runs it (its vector sort or the radix sort by column size, as
    # measured at the first sort) and with its vector sort forced wherever it can run (VESK_SORT=vector).
    settings = [*levels, *(f"{level} vector" for level in levels if level != "portable"), "default"]
    print_machine()
    print(f"cpu: {cpu_name()}; levels it runs: {', '.join(levels)}")
    print(f"1 thread, chunks of {CHUNK} genes, {genes} genes, {args.groups} groups, least of {rounds} rounds")
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for n_cells in sizes:
            data = make_dataset(n_cells, genes, n_groups=args.groups, seed=1)
            for values, csr in (("log1p", data.csr), ("tie-heavy", tie_heavy(data.csr))):
                path = os.path.join(folder, f"{n_cells}-{values}.npz")
                save_matrix(path, csr, data.labels)
                bound = sort_bound(csr)
                best: dict[str, dict[str, float]] = {s: {} for s in settings}
                for _ in range(rounds):
                    for setting in settings:
                        env = dict(os.environ)
                        env.pop("VESK_SIMD", None)
                        env.pop("VESK_SORT", None)
                        if setting != "default":
                            level, _, sort = setting.partition(" ")
                            env["VESK_SIMD"] = level
                            if sort:
                                env["VESK_SORT"] = sort
                        done = subprocess.run(
                            [sys.executable, __file__, "--child", path, "--tests", *args.tests],
                            env=env,
                            capture_output=True,
                            text=True,
                            check=True,
                        )
                        for name, seconds in json.loads(done.stdout.strip().splitlines()[-1]).items():
                            best[setting][name] = min(best[setting].get(name, float("inf")), seconds)
                for name in args.tests:
                    if name not in best[levels[0]]:
                        continue
                    times = [best[s][name] for s in settings]
                    fastest = min(settings[:-1], key=lambda s: best[s][name])
                    kind = "dense" if name.startswith("dense") else "sparse"
                    rows.append(
                        [name, f"{n_cells:,}", values]
                        + [f"{t:.3f}" for t in times]
                        + [fastest, f"{best['default'][name] / best[fastest][name]:.2f}"]
                        + [f"{best[fastest][name] / bound[kind]:.1f}"]
                    )
    table(
        "seconds per level (least over the rounds)",
        ["test", "cells", "values", *settings, "fastest", "default/fastest", "fastest/np.sort"],
        rows,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
