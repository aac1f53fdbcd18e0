"""The same marker-gene job through vesk and through the peers a user would pick instead.

    python benchmarks/peers.py [--quick] [--cells N] [--genes N] [--rounds N] [--values log1p|tie-heavy]
                               [--pegasus-python PATH] [--skip PEER ...]

One-vs-rest, two-sided, tie correction on, on single-cell-like float32 CSR data (data.py): 200,000 cells
x 2,000 genes (--cells, --genes), 20 groups (--quick: 20,000 x 200); with --values tie-heavy, the
stored values rounded to multiples of 0.5 (a few distinct levels, as raw or binned counts have). Peers:
  * scanpy      sc.tl.rank_genes_groups(method="wilcoxon", tie_correct=True); threads: sc.settings.n_jobs.
                Measured on the first 20,000 cells (a run on 200,000 takes most of a minute), against ours
                on the same cells;
  * numba-mwu   mannwhitneyu_one_vs_rest_sparse on the CSR matrix and integer labels; threads: numba;
  * pdex        pdex(mode="all"), and pdex(mode="ref") for the one-vs-reference job; threads: its knob;
  * pegasus     pegasus.de_analysis (U test, AUROC, means, percentages); n_jobs worker processes. It pins
                an older anndata/pandas and so runs in a venv of its own: a child process of that venv's
                python (--pegasus-python or $PEGASUS_PYTHON) is given the saved matrix and times its own
                calls. Without that python it is left out, with a note.
Ours is measured through the vesk package: vesk.rank_genes_groups on the AnnData (scanpy's layout: the
drop-in for scanpy, and the arrays of statistics that numba-mwu returns) and vesk.wilcoxon on the CSR
matrix and labels (a tidy table with means and fractions, what pegasus and pdex return).

Measured in one run:
  * every (peer, threads) pair in interleaved rounds (in a shuffled order each round) after one untimed
    call; minimum and median; one-vs-rest on the whole matrix and, every peer again, on its first
    20,000 cells. The call alone is timed: the p-values that the agreement below compares are read
    out of each result apart, untimed;
  * the one-vs-reference job on 20,000 cells (reference: the largest group), ours against pdex's
    "ref" mode;
  * the agreement of each peer's p-values with ours run with the peer's definition of p (continuity
    correction or not), on float64 input (pegasus accepts only float32 values: on float32);
  * each peer's one-time start cost, apart: in a fresh process, the import, then the first call and a
    repeat on the quick-sized matrix with 2 threads; the start cost is first call - repeat (JIT
    compilation, worker processes). Not with --quick unless --start-costs is given.
The full run takes about ten minutes; --quick about two (most of it the peers' JIT compilation).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import FULL, N_GROUPS, QUICK, WILCOXON, categories, load_matrix, print_machine, save_matrix, table  # noqa: E402
from common import make_adata as make_adata_of  # noqa: E402

CATEGORIES = categories(N_GROUPS)
SUBSET_CELLS = 20_000  # every peer again one-vs-rest, the one-vs-reference job and the p-value agreement
PEERS = ("scanpy", "numba-mwu", "pdex", "pegasus")


# --- data shared with the child processes ---------------------------------------------------------


def make_adata(csr, labels):
    return make_adata_of(csr, labels, N_GROUPS, var_names=True)


def rows_of_subset(csr, labels, n_cells):
    return csr[:n_cells].copy(), labels[:n_cells].copy()


# --- the peers' calls, each returning the p-values as a groups x genes float64 array ---------------


def run_scanpy(adata, threads, reference="rest", pvalues=True):
    import scanpy as sc

    sc.settings.n_jobs = threads
    sc.tl.rank_genes_groups(adata, "cell_type", method="wilcoxon", tie_correct=True, reference=reference)
    return scanpy_layout_pvalues(adata) if pvalues else None


def scanpy_layout_pvalues(adata):
    """Groups x genes p-values from scanpy's layout (record arrays sorted by score per group)."""
    result = adata.uns["rank_genes_groups"]
    position = {name: j for j, name in enumerate(adata.var_names)}
    groups = list(result["names"].dtype.names)
    out = np.full((len(groups), adata.n_vars), np.nan)
    for i, group in enumerate(groups):
        columns = np.array([position[name] for name in result["names"][group]])
        out[i, columns] = result["pvals"][group]
    return out


def run_numba_mwu(csr, labels, threads, use_continuity=False, pvalues=True):
    import numba
    from numba_mwu import mannwhitneyu_one_vs_rest_sparse

    numba.set_num_threads(threads)
    result = mannwhitneyu_one_vs_rest_sparse(csr, labels, n_groups=N_GROUPS, use_continuity=use_continuity)
    return result.pvalue if pvalues else None  # groups x genes already


def run_pdex(adata, threads, reference=None, pvalues=True):
    from pdex import pdex

    if reference is None:
        frame = pdex(adata, "cell_type", mode="all", threads=threads, is_log1p=True)
    else:
        frame = pdex(adata, "cell_type", mode="ref", reference=reference, threads=threads, is_log1p=True)
    if not pvalues:
        return None
    return tidy_pvalues(
        frame["target"].to_numpy(), frame["feature"].to_numpy(), frame["p_value"].to_numpy(), list(adata.var_names)
    )


def tidy_pvalues(groups, genes, pvalues, gene_order):
    """Groups x genes p-values (CATEGORIES order, rows of absent groups NaN) from a tidy table."""
    row = {name: i for i, name in enumerate(CATEGORIES)}
    column = {name: j for j, name in enumerate(gene_order)}
    out = np.full((N_GROUPS, len(gene_order)), np.nan)
    out[[row[g] for g in groups], [column[g] for g in genes]] = pvalues
    return out


def run_pegasus(adata, threads, pvalues=True):
    import pegasus as pg

    pg.de_analysis(adata, cluster="cell_type", n_jobs=threads, verbose=False)
    if not pvalues:
        return None
    result = adata.varm["de_res"]
    return np.stack([np.asarray(result[f"{c}:mwu_pval"], dtype=np.float64).ravel() for c in CATEGORIES])


def run_ours_rgg(adata, threads, reference="rest", use_continuity=False, pvalues=True):
    import vesk

    vesk.rank_genes_groups(
        adata,
        "cell_type",
        **WILCOXON,
        reference=reference,
        use_continuity=use_continuity,
        n_jobs=threads,
        progress=False,
    )
    return scanpy_layout_pvalues(adata) if pvalues else None


def run_ours_wilcoxon(csr, labels, threads, reference=None, use_continuity=False, column="pvalue", pvalues=True):
    import pandas as pd
    import vesk

    table = vesk.wilcoxon(
        csr,
        pd.Categorical.from_codes(labels, CATEGORIES),
        reference=reference,
        use_continuity=use_continuity,
        n_jobs=threads,
        progress=False,
    )
    if not pvalues:
        return None
    return tidy_pvalues(
        table["group"].to_numpy(), table["gene"].to_numpy(), table[column].to_numpy(), list(range(csr.shape[1]))
    )


# --- child processes -------------------------------------------------------------------------------


def pegasus_worker():
    """Serves the driver over stdin/stdout, one JSON object a line, from the pegasus venv."""
    import warnings

    warnings.filterwarnings("ignore")
    import logging

    logging.disable(logging.WARNING)
    datasets = {}
    for line in sys.stdin:
        request = json.loads(line)
        command = request["command"]
        if command == "load":
            csr, labels = load_matrix(request["path"])
            datasets[request["key"]] = make_adata(csr, labels)
            reply = {}
        elif command == "run":
            start = time.perf_counter()
            run_pegasus(datasets[request["key"]], request["threads"], pvalues=False)
            reply = {"seconds": time.perf_counter() - start}
        elif command == "pvalues":
            adata = datasets[request["key"]]
            np.save(request["out"], run_pegasus(adata, request["threads"]))
            result = adata.varm["de_res"]
            np.save(
                request["out_u"],
                np.stack([np.asarray(result[f"{c}:mwu_U"], dtype=np.float64).ravel() for c in CATEGORIES]),
            )
            reply = {}
        elif command == "versions":
            from importlib.metadata import version

            reply = {
                "versions": {name: version(name) for name in ("pegasuspy", "anndata", "pandas", "numpy")},
                "python": platform.python_version(),
            }
        else:
            break
        print(json.dumps(reply), flush=True)


class Pegasus:
    """The driver's end of pegasus_worker."""

    def __init__(self, python, log):
        self.process = subprocess.Popen(
            [python, os.path.abspath(__file__), "--pegasus-worker"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=log,
            text=True,
        )

    def ask(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the pegasus worker stopped (its messages are in the log printed below)")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def start_cost(peer, path):
    """In a fresh process: import, first call and the faster of two repeats, 2 threads; prints JSON."""
    import warnings

    warnings.filterwarnings("ignore")
    import logging

    logging.disable(logging.WARNING)
    start = time.perf_counter()
    if peer == "scanpy":
        import scanpy  # noqa: F401
    elif peer == "numba-mwu":
        import numba_mwu  # noqa: F401
    elif peer == "pdex":
        import pdex  # noqa: F401
    elif peer == "pegasus":
        import pegasus  # noqa: F401
    else:
        import vesk  # noqa: F401
    imported = time.perf_counter() - start
    csr, labels = load_matrix(path)
    adata = make_adata(csr, labels)
    call = {
        "scanpy": lambda: run_scanpy(adata, 2),
        "numba-mwu": lambda: run_numba_mwu(csr, labels, 2),
        "pdex": lambda: run_pdex(adata, 2),
        "pegasus": lambda: run_pegasus(adata, 2),
        "vesk.rank_genes_groups": lambda: run_ours_rgg(adata, 2),
        "vesk.wilcoxon": lambda: run_ours_wilcoxon(csr, labels, 2),
    }[peer]
    times = []
    for _ in range(3):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    print(json.dumps({"import": imported, "first": times[0], "repeat": min(times[1:])}))


# --- the driver ------------------------------------------------------------------------------------


def interleaved(calls, rounds):
    """{name: [seconds, ...]}: one untimed call each, then `rounds` rounds, each in an order of its own
    (shuffled, seeded): a rotation kept each call behind the same one, and what that one leaves behind
    (on a virtual machine, memory it freed and the host took back) fell on the same call every round."""
    start = time.perf_counter()
    for call in calls.values():
        call()
    names = list(calls)
    times = {name: [] for name in names}
    order = np.random.default_rng(0)
    for r in range(rounds):
        print(f"round {r + 1}/{rounds} ({time.perf_counter() - start:.0f} s)", file=sys.stderr, flush=True)
        for i in order.permutation(len(names)):
            times[names[i]].append(calls[names[i]]())
    return times


def timed(function):
    def call():
        start = time.perf_counter()
        function()
        return time.perf_counter() - start

    return call


def agreement(ours, theirs, floor):
    """Max abs difference; max relative difference and the number of pairs beyond 1e-6 and 1e-3 relative
    where ours >= floor (below the smallest normal number of the peer's output type a relative
    difference means nothing: there both below the floor counts as agreeing)."""
    mask = np.isfinite(ours) & np.isfinite(theirs)
    ours, theirs = ours[mask], theirs[mask]
    absolute = np.abs(ours - theirs)
    above = ours >= floor
    relative = absolute[above] / ours[above]
    below_apart = int(((~above) & (theirs >= floor)).sum())
    beyond = [int((relative > tol).sum()) + below_apart for tol in (1e-6, 1e-3)]
    return absolute.max(), relative.max(), *beyond, ours.size


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="20,000 cells x 200 genes, about a minute")
    parser.add_argument("--rounds", type=int, default=None, help="interleaved rounds (default 5, --quick 3)")
    parser.add_argument("--cells", type=int, default=None, help=f"cells of the main matrix (default {FULL[0]:,})")
    parser.add_argument("--genes", type=int, default=None, help=f"genes of the main matrix (default {FULL[1]:,})")
    parser.add_argument(
        "--pegasus-python",
        default=os.environ.get("PEGASUS_PYTHON"),
        help="python of the venv with pegasuspy (default $PEGASUS_PYTHON); without it pegasus is left out",
    )
    parser.add_argument(
        "--start-costs",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="measure the start costs in fresh processes (default: yes, not with --quick; "
        "about a minute, most of it JIT compilation)",
    )
    parser.add_argument(
        "--values",
        choices=["log1p", "tie-heavy"],
        default="log1p",
        help="the stored values: log1p of normalised counts, or those rounded to multiples of 0.5 (few levels)",
    )
    parser.add_argument("--skip", nargs="*", default=[], choices=PEERS, help="peers to leave out")
    parser.add_argument("--pegasus-worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--start-cost", nargs=2, metavar=("PEER", "MATRIX"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.pegasus_worker:
        return pegasus_worker()
    if args.start_cost:
        return start_cost(*args.start_cost)
    os.environ.setdefault("TQDM_DISABLE", "1")  # pdex's progress bars

    import warnings

    warnings.filterwarnings("ignore")
    import logging

    logging.disable(logging.WARNING)
    from importlib.metadata import version

    from data import make_dataset, tie_heavy

    n_cells, n_genes = QUICK if args.quick else FULL
    n_cells, n_genes = args.cells or n_cells, args.genes or n_genes
    rounds = args.rounds or (3 if args.quick else 5)
    subset_cells = min(SUBSET_CELLS, n_cells)
    started = time.perf_counter()
    notes = []
    peers = [p for p in PEERS if p not in args.skip]
    if "pegasus" in peers and not (args.pegasus_python and os.path.exists(args.pegasus_python)):
        peers.remove("pegasus")
        notes.append("pegasus left out: no --pegasus-python or $PEGASUS_PYTHON (see benchmarks/README.md)")

    print_machine(
        **{name: version(name) for name in ("vesk", "scanpy", "numba-mwu", "pdex", "numba", "anndata", "pandas")}
    )

    dataset = make_dataset(n_cells, n_genes, n_groups=N_GROUPS)
    csr, labels = dataset.csr, dataset.labels
    if args.values == "tie-heavy":
        csr = tie_heavy(csr)
    sizes = np.bincount(labels, minlength=N_GROUPS)
    print(
        f"matrix: {n_cells} cells x {n_genes} genes, CSR float32 ({args.values} values), "
        f"{csr.nnz / np.prod(csr.shape):.1%} stored, "
        f"{N_GROUPS} groups ({sizes.min()}..{sizes.max()} cells); one-vs-rest, two-sided, tie correction on; "
        f"{rounds} interleaved rounds"
    )
    small_csr, small_labels = rows_of_subset(csr, labels, subset_cells)
    small64 = small_csr.astype(np.float64)
    reference = CATEGORIES[int(np.argmax(np.bincount(small_labels, minlength=N_GROUPS)))]
    adata, small_adata, small_adata64 = (
        make_adata(csr, labels),
        make_adata(small_csr, small_labels),
        make_adata(small64, small_labels),
    )

    workdir = tempfile.mkdtemp(prefix="vesk-peers-")
    main_path, small_path, start_path = (os.path.join(workdir, f"{k}.npz") for k in ("main", "small", "start"))
    save_matrix(main_path, csr, labels)
    save_matrix(small_path, small_csr, small_labels)
    start_data = make_dataset(*QUICK, n_groups=N_GROUPS)
    save_matrix(start_path, start_data.csr, start_data.labels)

    pegasus = None
    log_path = os.path.join(workdir, "pegasus.log")
    if "pegasus" in peers:
        log = open(log_path, "w")
        pegasus = Pegasus(args.pegasus_python, log)
        info = pegasus.ask(command="versions")
        print(f"pegasus venv: python {info['python']}, " + ", ".join(f"{k} {v}" for k, v in info["versions"].items()))
        pegasus.ask(command="load", key="main", path=main_path)
        pegasus.ask(command="load", key="small", path=small_path)

    try:
        # One-vs-rest on the main matrix; scanpy and ours again on the first cells.
        calls = {}
        for threads in (1, 2):
            calls[("vesk.rank_genes_groups", threads)] = timed(lambda t=threads: run_ours_rgg(adata, t, pvalues=False))
            calls[("vesk.wilcoxon", threads)] = timed(
                lambda t=threads: run_ours_wilcoxon(csr, labels, t, pvalues=False)
            )
            if "numba-mwu" in peers:
                calls[("numba-mwu", threads)] = timed(lambda t=threads: run_numba_mwu(csr, labels, t, pvalues=False))
            if "pdex" in peers:
                calls[("pdex", threads)] = timed(lambda t=threads: run_pdex(adata, t, pvalues=False))
            if pegasus is not None:
                calls[("pegasus", threads)] = lambda t=threads: pegasus.ask(command="run", key="main", threads=t)[
                    "seconds"
                ]
            # One-vs-rest on the first cells: every peer, where fixed costs weigh more.
            calls[("vesk.rank_genes_groups small", threads)] = timed(
                lambda t=threads: run_ours_rgg(small_adata, t, pvalues=False)
            )
            calls[("vesk.wilcoxon small", threads)] = timed(
                lambda t=threads: run_ours_wilcoxon(small_csr, small_labels, t, pvalues=False)
            )
            if "scanpy" in peers:
                calls[("scanpy", threads)] = timed(lambda t=threads: run_scanpy(small_adata, t, pvalues=False))
            if "numba-mwu" in peers:
                calls[("numba-mwu small", threads)] = timed(
                    lambda t=threads: run_numba_mwu(small_csr, small_labels, t, pvalues=False)
                )
            if "pdex" in peers:
                calls[("pdex small", threads)] = timed(lambda t=threads: run_pdex(small_adata, t, pvalues=False))
            if pegasus is not None:
                calls[("pegasus small", threads)] = lambda t=threads: pegasus.ask(
                    command="run", key="small", threads=t
                )["seconds"]
            # One-vs-reference on the first cells.
            calls[("ref vesk.rank_genes_groups", threads)] = timed(
                lambda t=threads: run_ours_rgg(small_adata, t, reference=reference, pvalues=False)
            )
            calls[("ref vesk.wilcoxon", threads)] = timed(
                lambda t=threads: run_ours_wilcoxon(small_csr, small_labels, t, reference=reference, pvalues=False)
            )
            if "pdex" in peers:
                calls[("ref pdex", threads)] = timed(
                    lambda t=threads: run_pdex(small_adata, t, reference=reference, pvalues=False)
                )
        times = interleaved(calls, rounds)

        # p-values on float64 input (pegasus: float32), ours with the peer's definition of p.
        checks = []
        ours64 = {cont: run_ours_wilcoxon(small64, small_labels, 2, use_continuity=cont) for cont in (False, True)}
        ours64_ref = run_ours_wilcoxon(small64, small_labels, 2, reference=reference, use_continuity=True)
        tiny64 = np.finfo(np.float64).tiny
        if "scanpy" in peers:
            checks.append(
                (
                    "scanpy",
                    "float64",
                    "normal approx., tie-corrected, no continuity",
                    ours64[False],
                    run_scanpy(small_adata64, 2),
                    tiny64,
                )
            )
        if "numba-mwu" in peers:
            checks.append(
                (
                    "numba-mwu",
                    "float64",
                    "normal approx., tie-corrected, continuity as asked (off)",
                    ours64[False],
                    run_numba_mwu(small64, small_labels, 2),
                    tiny64,
                )
            )
        if "pdex" in peers:
            checks.append(
                ("pdex", "float64", "numba-mwu's, continuity on", ours64[True], run_pdex(small_adata64, 2), tiny64)
            )
            checks.append(
                (
                    "pdex ref",
                    "float64",
                    "numba-mwu's, continuity on",
                    ours64_ref,
                    run_pdex(small_adata64, 2, reference=reference),
                    tiny64,
                )
            )
        if pegasus is not None:
            out = os.path.join(workdir, "pegasus_p.npy")
            out_u = os.path.join(workdir, "pegasus_u.npy")
            pegasus.ask(command="pvalues", key="small", threads=2, out=out, out_u=out_u)
            ours32 = run_ours_wilcoxon(small_csr, small_labels, 2, use_continuity=True)
            checks.append(
                (
                    "pegasus",
                    "float32",
                    "tie-corrected, continuity on, p stored as float32",
                    ours32,
                    np.load(out),
                    float(np.finfo(np.float32).tiny),
                )
            )
            ours_u = run_ours_wilcoxon(small_csr, small_labels, 2, column="U")
            pegasus_u = np.load(out_u)
            notes.append(
                f"pegasus's U differs from ours (exact, as SciPy's on float64 columns) in "
                f"{np.mean(ours_u != pegasus_u):.1%} of the pairs, by up to "
                f"{np.abs(ours_u - pegasus_u).max():g}: its p-values differ by more than float32 "
                f"rounding where U does"
            )
    finally:
        if pegasus is not None:
            pegasus.close()
            log.close()
        for path in (main_path, small_path):
            os.remove(path)

    # Start costs, each peer in a fresh process of its own venv.
    starts = {}
    if args.start_costs is None:
        args.start_costs = not args.quick
    if not args.start_costs:
        notes.append("start costs not measured (--quick; --start-costs measures them)")
    for peer in (["vesk.rank_genes_groups", "vesk.wilcoxon"] + peers) if args.start_costs else []:
        python = args.pegasus_python if peer == "pegasus" else sys.executable
        done = subprocess.run(
            [python, os.path.abspath(__file__), "--start-cost", peer, start_path],
            capture_output=True,
            text=True,
            env=dict(os.environ, TQDM_DISABLE="1"),
        )
        if done.returncode:
            notes.append(f"start cost of {peer} failed: {done.stderr.strip().splitlines()[-1:]}")
            continue
        starts[peer] = json.loads(done.stdout.strip().splitlines()[-1])

    def stats(name, threads):
        values = times[(name, threads)]
        return min(values), statistics.median(values)

    def report(title, names, ours_of):
        rows = []
        for name in names:
            for threads in (1, 2):
                if (name, threads) not in times:
                    continue
                best, median = stats(name, threads)
                ours = ours_of(name)
                ratio = "" if ours is None else f"{best / stats(ours, threads)[0]:.2f}"
                rows.append(
                    [
                        name.removeprefix("ref ").removesuffix(" small"),
                        threads,
                        f"{best:.3f}",
                        f"{median:.3f}",
                        ratio,
                        "" if ours is None else ours.removeprefix("ref ").removesuffix(" small"),
                    ]
                )
        table(title, ["run", "threads", "min (s)", "median (s)", "min / ours", "ours"], rows)

    ovr_ours = {"numba-mwu": "vesk.rank_genes_groups", "pdex": "vesk.wilcoxon", "pegasus": "vesk.wilcoxon"}
    report(
        f"one-vs-rest, {n_cells} cells x {n_genes} genes (seconds)",
        ["vesk.rank_genes_groups", "vesk.wilcoxon", "numba-mwu", "pdex", "pegasus"],
        ovr_ours.get,
    )
    small_ours = {
        "scanpy": "vesk.rank_genes_groups small",
        "numba-mwu small": "vesk.rank_genes_groups small",
        "pdex small": "vesk.wilcoxon small",
        "pegasus small": "vesk.wilcoxon small",
    }
    report(
        f"one-vs-rest, the first {subset_cells} cells x {n_genes} genes (seconds)",
        [
            "vesk.rank_genes_groups small",
            "vesk.wilcoxon small",
            "scanpy",
            "numba-mwu small",
            "pdex small",
            "pegasus small",
        ],
        small_ours.get,
    )
    report(
        f"one-vs-reference ({reference}, {sizes_of(small_labels, reference)} cells), the first "
        f"{subset_cells} cells x {n_genes} genes (seconds)",
        ["ref vesk.rank_genes_groups", "ref vesk.wilcoxon", "ref pdex"],
        lambda n: "ref vesk.wilcoxon" if n == "ref pdex" else None,
    )

    table(
        f"p-values against ours with the same definition, {subset_cells} cells x {n_genes} genes x {N_GROUPS} groups",
        ["peer", "input", "peer's p", "max abs diff", "max rel diff", "pairs > 1e-6 rel", "> 1e-3 rel", "pairs"],
        [
            [name, dtype, definition, f"{a:.1e}", f"{r:.1e}", far, farther, n]
            for name, dtype, definition, ours, theirs, floor in checks
            for a, r, far, farther, n in [agreement(ours, theirs, floor)]
        ],
    )
    if starts:
        table(
            f"one-time start cost, each in a fresh process (seconds; 2 threads, {QUICK[0]} cells x {QUICK[1]} genes)",
            ["peer", "import", "first call", "repeat", "start cost"],
            [
                [
                    peer,
                    f"{s['import']:.2f}",
                    f"{s['first']:.2f}",
                    f"{s['repeat']:.2f}",
                    f"{s['first'] - s['repeat']:.2f}",
                ]
                for peer, s in starts.items()
            ],
        )
    for note in notes:
        print(f"note: {note}")
    if pegasus is not None and os.path.getsize(log_path):
        with open(log_path) as f:
            lines = [line for line in f.read().splitlines() if line.strip()]
        if any("Error" in line for line in lines):
            print("pegasus worker messages:\n  " + "\n  ".join(lines[-10:]))
    shutil.rmtree(workdir, ignore_errors=True)
    print(f"\ntotal benchmark time: {time.perf_counter() - started:.0f} s")


def sizes_of(labels, name):
    return int(np.count_nonzero(labels == CATEGORIES.index(name)))


if __name__ == "__main__":
    sys.exit(main())
