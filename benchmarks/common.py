"""What the benchmarks share: the matrix sizes and their command-line options, the machine line, timing,
the tables they print, the saved matrix handed to child processes, and the AnnData of the test data.

The benchmarks run as scripts (`python3 benchmarks/run.py`), which puts this folder first on sys.path, so
`from common import ...` finds this module. Only NumPy and the standard library are imported at the top:
the peer benchmark's child processes import it from venvs of their own.
"""

from __future__ import annotations

import argparse
import os
import platform
import time

import numpy as np

# cells x genes of the single-cell-like matrix (data.py), and of its --quick variant
FULL = (200_000, 2_000)
QUICK = (20_000, 200)
N_GROUPS = 20
# The test every benchmark of vesk.rank_genes_groups times: scanpy's default method is the t-test.
WILCOXON = {"method": "wilcoxon", "tie_correct": True}


def categories(n_groups=N_GROUPS):
    """The group names of the codes 0 .. n_groups - 1."""
    return [f"type{g:02d}" for g in range(n_groups)]


def matrix_parser(doc, quick_help, threads=True):
    """An argument parser with the matrix options: --quick, --cells, --genes, --groups (and --threads).

    `doc` is the script's docstring, shown by --help."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help=quick_help)
    parser.add_argument("--cells", type=int, default=FULL[0])
    parser.add_argument("--genes", type=int, default=FULL[1])
    parser.add_argument("--groups", type=int, default=N_GROUPS)
    if threads:
        parser.add_argument("--threads", type=int, default=2)
    return parser


def print_machine(**versions):
    """The machine line, then the Python and NumPy versions with those given (name=version)."""
    print(f"machine: {platform.machine()}, {os.cpu_count()} cpus, {platform.platform()}")
    named = [f"python {platform.python_version()}", f"numpy {np.__version__}"]
    print(", ".join(named + [f"{name} {version}" for name, version in versions.items()]))


def best_time(call, repeat):
    """The least wall time of `repeat` calls, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def best_times(calls, repeat):
    """The least wall time of each of `calls` (a dict of name: call) over `repeat` rounds, the calls taken
    in turn within each round: on a shared machine a slow spell then falls on all of them."""
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(repeat):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def table(title, header, rows):
    """Prints a titled table, each column right-aligned to its widest entry."""
    print(f"\n{title}")
    widths = [max([len(str(h))] + [len(str(r[i])) for r in rows]) for i, h in enumerate(header)]  # rows may be none
    print("  ".join(str(h).rjust(w) for h, w in zip(header, widths)))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(str(c).rjust(w) for c, w in zip(row, widths)).rstrip())


def save_matrix(path, csr, labels):
    """Saves a CSR matrix and its integer labels for a child process (load_matrix reads them)."""
    np.savez(path, data=csr.data, indices=csr.indices, indptr=csr.indptr, shape=np.array(csr.shape), labels=labels)


def load_matrix(path):
    """(CSR matrix, labels) as save_matrix saved them."""
    import scipy.sparse as sp

    with np.load(path) as f:
        csr = sp.csr_matrix((f["data"], f["indices"], f["indptr"]), shape=tuple(f["shape"]))
        return csr, f["labels"]


def make_adata(csr, labels, n_groups=N_GROUPS, var_names=False):
    """AnnData of the matrix, the labels as the categorical obs column "cell_type" (names: categories()),
    cells named by their number; with `var_names`, genes named g00000, g00001, ..."""
    import anndata
    import pandas as pd

    obs = pd.DataFrame(
        {"cell_type": pd.Categorical.from_codes(labels, categories(n_groups))},
        index=np.arange(csr.shape[0]).astype(str),
    )
    var = pd.DataFrame(index=[f"g{j:05d}" for j in range(csr.shape[1])]) if var_names else None
    return anndata.AnnData(X=csr, obs=obs, var=var)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class PeakResident:
    """The peak resident memory of this process above its memory at the start, sampled every 5 ms by a
    thread while the `with` block runs: `extra` after it."""

    def __enter__(self):
        import threading

        self.before = self.peak = resident_bytes()
        self.done = threading.Event()
        self.sampler = threading.Thread(target=self.sample, daemon=True)
        self.sampler.start()
        return self

    def sample(self):
        while not self.done.is_set():
            self.peak = max(self.peak, resident_bytes())
            time.sleep(0.005)

    def __exit__(self, *exc):
        self.done.set()
        self.sampler.join()
        self.extra = max(0, self.peak - self.before)
