#!/usr/bin/env python3
"""Marker genes of every cell type: Wilcoxon rank-sum tests with vesk_backend.

Every group of cells is tested against all other cells (one-vs-rest), or against one reference group
with --reference, for every gene. The genes are covered in column chunks on a thread pool (the chunk
functions release the interpreter lock), the p-values are adjusted per group (Benjamini-Hochberg) and
the top genes of each group are printed.

    python3 examples/rank_genes_groups.py                      # synthetic data with planted markers
    python3 examples/rank_genes_groups.py --h5ad data.h5ad --groupby cell_type [--reference B]

Without --h5ad the script makes a seeded synthetic data set (negative-binomial counts, planted marker
genes, normalised to 1e4 counts per cell and log1p-transformed, as a sparse CSR float32 matrix) and
reports how many of each type's planted markers it recovers.

Only NumPy, SciPy and vesk_backend are needed to import this file; tqdm, matplotlib and anndata (the
`examples` extra) are imported where they are used.
"""

from __future__ import annotations

import argparse
import csv
import os
import sys
import time
import warnings
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import scipy.sparse as sp

import vesk_backend as vb

ALTERNATIVES = ("two-sided", "greater", "less")


# ---------------------------------------------------------------------------------------------------
# The group container


class GroupContainer(NamedTuple):
    """The partition of the cells (rows) into groups, as the chunk functions read it."""

    encoded_groups: np.ndarray  # group code of every cell, uintp
    counts: np.ndarray  # cells per group, uintp
    indices: np.ndarray  # the cells of group 0, then of group 1, ..., uintp
    indptr: np.ndarray  # group g's cells are indices[indptr[g]:indptr[g + 1]], uintp, length G + 1
    encoded_ref_group: int  # code of the reference group, or -1 for one-vs-rest


def build_groups(labels: Sequence[Any] | np.ndarray, reference: str | None = None,
                 categories: Sequence[Any] | None = None) -> tuple[GroupContainer, np.ndarray]:
    """The group container of the cell labels, and the group names in code order.

    The groups are `categories` in the given order (every label must be one of them), or else the
    sorted distinct labels. `reference` names the reference group; None means one-vs-rest.
    """
    labels = np.asarray(labels)
    if categories is None:
        names, codes = np.unique(labels, return_inverse=True)
        codes = codes.reshape(-1)
    else:
        names = np.asarray(categories)
        lookup = {name: code for code, name in enumerate(names.tolist())}
        try:
            codes = np.fromiter((lookup[label] for label in labels.tolist()), dtype=np.intp, count=labels.size)
        except KeyError as missing:
            raise ValueError(f"label {missing} is not one of the categories") from None
    counts = np.bincount(codes, minlength=len(names))
    indptr = np.concatenate([[0], np.cumsum(counts)])
    ref = -1
    if reference is not None:
        matches = np.flatnonzero(names.astype(str) == str(reference))
        if matches.size == 0:
            raise ValueError(f"reference group {reference!r} not found; groups: {', '.join(map(str, names))}")
        ref = int(matches[0])
    groups = GroupContainer(
        encoded_groups=codes.astype(np.uintp),
        counts=counts.astype(np.uintp),
        indices=np.argsort(codes, kind="stable").astype(np.uintp),
        indptr=indptr.astype(np.uintp),
        encoded_ref_group=ref,
    )
    return groups, names


# ---------------------------------------------------------------------------------------------------
# Running the tests

CHUNK_TESTS: dict[tuple[str, bool], Callable[..., tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]] = {
    ("dense", True): vb.dense_ovr_over_contiguous_col_chunk_vesk,
    ("dense", False): vb.dense_ovo_over_contiguous_col_chunk_vesk,
    ("csr", True): vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
    ("csr", False): vb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
    ("csc", True): vb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
    ("csc", False): vb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
}
ACCEPTED_VALUES = ("<f4", "<f8")


def prepare_matrix(x: Any) -> tuple[Any, str]:
    """`x` in a form the chunk functions take, and its kind: "dense", "csr" or "csc".

    Sparse CSR and CSC matrices stay as they are where possible; other sparse formats become CSR,
    values other than little-endian float32/float64 become float32, CSR column indices are sorted
    (the CSR tests require that), and explicitly stored zeros are dropped (the sparse tests rank them
    above the implicit zeros).
    """
    if sp.issparse(x):
        kind = x.format
        if kind not in ("csr", "csc"):
            x, kind = x.tocsr(), "csr"
        if x.data.dtype.str not in ACCEPTED_VALUES:
            x = x.astype(np.float32)
        if kind == "csr" and not x.has_sorted_indices:
            x = x.sorted_indices()
        if np.any(x.data == 0):
            x = x.copy()
            x.eliminate_zeros()
        if np.any(x.data < 0):
            warnings.warn("the sparse tests rank stored negative values above the implicit zeros; "
                          "pass dense data for ordinary ranks", stacklevel=2)
        return x, kind
    x = np.asarray(x)
    if x.ndim != 2:
        raise ValueError(f"expected a 2-d matrix, got {x.ndim} dimensions")
    if x.dtype.str not in ACCEPTED_VALUES:
        x = x.astype(np.float32)
    return x, "dense"


def chunk_test(kind: str, one_vs_rest: bool):
    """The chunk function for a matrix kind ("dense", "csr", "csc") and test."""
    return CHUNK_TESTS[kind, one_vs_rest]


@dataclass
class Results:
    """Test results, each array (groups, genes)."""

    group_names: np.ndarray
    gene_names: np.ndarray
    group_sizes: np.ndarray
    reference: int  # code of the reference group, or -1
    pvals: np.ndarray
    U: np.ndarray
    z: np.ndarray
    fold_changes: np.ndarray  # ratios of the group means (plus 1e-9), not logarithms
    alternative: str = "two-sided"

    def tested_groups(self) -> list[int]:
        """Group codes that have a test (all but the reference group)."""
        return [g for g in range(len(self.group_names)) if g != self.reference]

    def log2_fold_changes(self) -> np.ndarray:
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.log2(self.fold_changes)

    def ranking(self, g: int) -> np.ndarray:
        """Gene order of group g, strongest first: by z-score, in the direction of the alternative."""
        z = self.z[g]
        return np.argsort(z if self.alternative == "less" else -z, kind="stable")


def rank_genes_groups(x: Any, groups: GroupContainer, *, group_names: Sequence[Any] | np.ndarray | None = None,
                      gene_names: Sequence[Any] | np.ndarray | None = None, alternative: str = "two-sided",
                      use_continuity: bool = True, tie_correct: bool = True, is_log1p: bool = True,
                      exp_post_agg: bool = False, chunk_size: int = 256, threads: int | None = None,
                      progress: Callable[[int], Any] | None = None) -> Results:
    """Tests every group against the rest (or the reference group of `groups`) for every gene.

    The genes are split into chunks of `chunk_size` columns run on `threads` threads (default: one per
    CPU); `progress`, if given, is called with the number of genes of each finished chunk.
    """
    if alternative not in ALTERNATIVES:
        raise ValueError(f"alternative must be one of {', '.join(ALTERNATIVES)}, not {alternative!r}")
    if chunk_size < 1:
        raise ValueError("chunk_size must be at least 1")
    matrix, kind = prepare_matrix(x)
    n_cells, n_genes = matrix.shape
    if len(groups.encoded_groups) != n_cells:
        raise ValueError(f"{len(groups.encoded_groups)} labels for {n_cells} cells")
    one_vs_rest = groups.encoded_ref_group < 0
    test = chunk_test(kind, one_vs_rest)
    n_groups = len(groups.counts)
    out = np.empty((4, n_groups, n_genes))
    bounds = [(lb, min(lb + chunk_size, n_genes)) for lb in range(0, n_genes, chunk_size)]
    with ThreadPoolExecutor(max_workers=threads or os.cpu_count() or 1) as pool:
        futures = {pool.submit(test, matrix, lb, ub, groups, is_log1p, use_continuity, tie_correct,
                               exp_post_agg, alternative): (lb, ub) for lb, ub in bounds}
        try:
            for future in as_completed(futures):
                lb, ub = futures[future]
                for k, values in enumerate(future.result()):
                    out[k, :, lb:ub] = values
                if progress is not None:
                    progress(ub - lb)
        except BaseException:
            for future in futures:
                future.cancel()
            raise
    if group_names is None:
        group_names = [str(g) for g in range(n_groups)]
    if gene_names is None:
        gene_names = [f"gene{j}" for j in range(n_genes)]
    return Results(np.asarray(group_names), np.asarray(gene_names), groups.counts.astype(np.int64),
                   groups.encoded_ref_group, out[0], out[1], out[2], out[3], alternative)


def benjamini_hochberg(pvals: np.ndarray, *, log10: bool = False) -> np.ndarray:
    """Benjamini-Hochberg adjusted p-values along the last axis (each row is one family of tests).

    NaN p-values stay NaN and do not count towards the number of tests. With `log10`, the input and
    the result are log10 p-values, which keeps apart p-values far below the smallest double.
    """
    p = np.asarray(pvals, dtype=np.float64)
    adjusted = np.full(p.shape, np.nan)
    rows, out_rows = p.reshape(-1, p.shape[-1]), adjusted.reshape(-1, p.shape[-1])
    for row, out_row in zip(rows, out_rows):
        tested = ~np.isnan(row)
        values = row[tested]
        m = values.size
        if m == 0:
            continue
        order = np.argsort(values, kind="stable")
        factor = m / np.arange(1, m + 1)  # p_(i) m / i for the i-th smallest p-value
        scaled = values[order] + np.log10(factor) if log10 else values[order] * factor
        # q_(i) = min over j >= i of p_(j) m / j, capped at 1
        q = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 0.0 if log10 else 1.0)
        unsorted = np.empty(m)
        unsorted[order] = q
        out_row[tested] = unsorted
    return adjusted


def log10_pvalues(z: np.ndarray, alternative: str) -> np.ndarray:
    """log10 of the p-values of the z-scores (normal tails), finite where the p-values underflow to 0."""
    from scipy.special import log_ndtr

    z = np.asarray(z, dtype=np.float64)
    if alternative == "two-sided":
        log_p = np.log(2.0) + log_ndtr(-np.abs(z))
    elif alternative == "greater":
        log_p = log_ndtr(-z)
    else:
        log_p = log_ndtr(z)
    return np.minimum(log_p / np.log(10.0), 0.0)


# ---------------------------------------------------------------------------------------------------
# Synthetic data


@dataclass
class SyntheticData:
    x: sp.csr_matrix  # log1p of counts normalised to 1e4 per cell, float32
    labels: np.ndarray  # cell type of every cell
    gene_names: np.ndarray
    markers: dict[str, np.ndarray]  # cell type -> indices of its planted marker genes


def synthetic_data(n_cells: int = 30_000, n_genes: int = 3_000, n_types: int = 10, n_markers: int = 5,
                   seed: int = 0, marker_fold: tuple[float, float] = (3.0, 8.0),
                   block: int = 2_000) -> SyntheticData:
    """Negative-binomial counts of cell types that each raise a handful of marker genes.

    Gene means spread over four orders of magnitude, every cell type perturbs all means a little
    (log-normal, sigma 0.1), each type multiplies the means of its `n_markers` own marker genes (drawn
    from the moderately expressed genes) by a factor in `marker_fold`, and each cell has its own
    library size. The counts are normalised to 1e4 per cell and log1p-transformed.
    """
    if n_types * n_markers > n_genes:
        raise ValueError("more marker genes than genes")
    rng = np.random.default_rng(seed)
    type_names = np.array([f"type{t:02d}" for t in range(n_types)])
    proportions = 0.7 * rng.dirichlet(np.full(n_types, 2.0)) + 0.3 / n_types
    codes = rng.choice(n_types, size=n_cells, p=proportions)

    base = 10.0 ** rng.uniform(-3.5, 0.5, size=n_genes)  # expected counts of a cell of library size 1
    dispersion = rng.uniform(0.1, 0.6, size=n_genes)  # variance = mean + dispersion * mean^2
    means = base * rng.lognormal(0.0, 0.1, size=(n_types, n_genes))
    moderate = np.argsort(np.abs(np.log10(base) - np.log10(0.5)), kind="stable")[: 2 * n_types * n_markers]
    chosen = rng.choice(moderate, size=(n_types, n_markers), replace=False)
    for t in range(n_types):
        means[t, chosen[t]] *= rng.uniform(*marker_fold, size=n_markers)
    library = rng.lognormal(0.0, 0.5, size=n_cells)

    shape = (1.0 / dispersion).astype(np.float32)
    scale = (means * dispersion).astype(np.float32)

    def counts_block(lb: int, block_rng: np.random.Generator) -> sp.csr_matrix:
        rows = slice(lb, min(lb + block, n_cells))
        # gamma-Poisson mixture = negative binomial
        rate = block_rng.standard_gamma(np.broadcast_to(shape, (rows.stop - lb, n_genes)), dtype=np.float32)
        rate *= scale[codes[rows]]
        rate *= library[rows, None].astype(np.float32)
        counts = block_rng.poisson(rate).astype(np.float32)
        totals = np.maximum(counts.sum(axis=1, keepdims=True), 1.0)
        return sp.csr_matrix(np.log1p(counts * (1e4 / totals)))

    # Every block draws from its own generator, so the data do not depend on the number of threads.
    starts = range(0, n_cells, block)
    block_rngs = [np.random.default_rng(s) for s in np.random.SeedSequence(seed).spawn(len(starts))]
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        blocks = list(pool.map(counts_block, starts, block_rngs))
    x = sp.vstack(blocks, format="csr").astype(np.float32)
    gene_names = np.array([f"g{j:04d}" for j in range(n_genes)])
    markers = {type_names[t]: np.sort(chosen[t]) for t in range(n_types)}
    return SyntheticData(x, type_names[codes], gene_names, markers)


def marker_recovery(results: Results, markers: dict[str, np.ndarray], n_top: int) -> dict[str, tuple[int, int]]:
    """For every tested group with planted markers: (planted markers in its top n_top genes, planted)."""
    found = {}
    for g in results.tested_groups():
        name = str(results.group_names[g])
        if name in markers:
            top = results.ranking(g)[:n_top]
            found[name] = (int(np.isin(markers[name], top).sum()), len(markers[name]))
    return found


# ---------------------------------------------------------------------------------------------------
# Input and output


def load_h5ad(path: str, groupby: str, layer: str | None = None):
    """(matrix, labels, group names, gene names) of an .h5ad file; cells without a label are left out."""
    import anndata

    adata = anndata.read_h5ad(path)
    if groupby not in adata.obs.columns:
        raise ValueError(f"{path} has no obs column {groupby!r}; columns: {', '.join(map(str, adata.obs.columns))}")
    if layer is None:
        x = adata.X
    elif layer in adata.layers:
        x = adata.layers[layer]
    else:
        raise ValueError(f"{path} has no layer {layer!r}; layers: {', '.join(map(str, adata.layers.keys())) or 'none'}")
    if x is None:
        raise ValueError(f"{path} holds no expression matrix")
    column = adata.obs[groupby]
    keep = column.notna().to_numpy()
    if not keep.all():
        x, column = x[keep], column[keep]
    if hasattr(column, "cat"):
        column = column.cat.remove_unused_categories()
        categories = np.array([str(c) for c in column.cat.categories])
    else:
        categories = None
    labels = column.astype(str).to_numpy()
    return x, labels, categories, adata.var_names.to_numpy().astype(str)


def result_rows(results: Results, adjusted: np.ndarray):
    """One row per tested group and gene, genes in ranking order: group, gene, z, p, p_adj, log2fc, U."""
    log2fc = results.log2_fold_changes()
    for g in results.tested_groups():
        for j in results.ranking(g):
            yield (results.group_names[g], results.gene_names[j], results.z[g, j], results.pvals[g, j],
                   adjusted[g, j], log2fc[g, j], results.U[g, j])


def write_csv(path: str, results: Results, adjusted: np.ndarray) -> int:
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(["group", "gene", "z", "p", "p_adj", "log2fc", "U"])
        n = 0
        for row in result_rows(results, adjusted):
            writer.writerow([row[0], row[1], *(f"{v:.6g}" for v in row[2:])])
            n += 1
    return n


def volcano_plot(path: str, results: Results, n_label: int = 5) -> None:
    """One volcano plot per tested group: log2 fold change against -log10 adjusted p-value.

    The p-values are taken from the z-scores in log space, so that those that underflow to 0 are
    still told apart; fold changes beyond the range of the significant genes are drawn at its edge.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    tested = results.tested_groups()
    ncols = min(4, len(tested))
    nrows = -(-len(tested) // ncols)
    fig, axes = plt.subplots(nrows, ncols, figsize=(4 * ncols, 3.5 * nrows), squeeze=False)
    log2fc = results.log2_fold_changes()
    minus_log10_q = -benjamini_hochberg(log10_pvalues(results.z, results.alternative), log10=True)
    versus = "rest" if results.reference < 0 else str(results.group_names[results.reference])
    for ax, g in zip(axes.flat, tested):
        x, y = log2fc[g], minus_log10_q[g]
        top = results.ranking(g)[:n_label]
        shown = np.isfinite(x) & ((y > -np.log10(0.05)) | np.isin(np.arange(x.size), top))
        limit = max(1.0, 1.1 * float(np.max(np.abs(x[shown]), initial=0.0)))
        x = np.clip(x, -limit, limit)
        ax.scatter(x, y, s=4, c="0.6", linewidths=0, rasterized=True)
        ax.scatter(x[top], y[top], s=12, c="tab:red", linewidths=0)
        for j in top:
            ax.annotate(str(results.gene_names[j]), (x[j], y[j]), fontsize=7, xytext=(3, 2),
                        textcoords="offset points")
        ax.set_xlim(-limit * 1.05, limit * 1.25)
        ax.set_title(f"{results.group_names[g]} vs {versus}", fontsize=9)
        ax.set_xlabel("log2 fold change", fontsize=8)
        ax.set_ylabel("-log10 adjusted p", fontsize=8)
        ax.axhline(-np.log10(0.05), color="0.8", lw=0.8, ls="--")
        ax.tick_params(labelsize=7)
    for ax in axes.flat[len(tested):]:
        ax.set_visible(False)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def format_p(p: float) -> str:
    return "<1e-300" if p == 0 else f"{p:.3g}"


def print_top_genes(results: Results, adjusted: np.ndarray, n_top: int,
                    markers: dict[str, np.ndarray] | None = None, file=sys.stdout) -> None:
    log2fc = results.log2_fold_changes()
    versus = "rest" if results.reference < 0 else f"{results.group_names[results.reference]}"
    for g in results.tested_groups():
        name = str(results.group_names[g])
        planted = set(markers.get(name, ())) if markers else set()
        print(f"\n{name} ({results.group_sizes[g]:,} cells) vs {versus}", file=file)
        print(f"  {'gene':<12} {'z':>8} {'p':>10} {'p_adj':>10} {'log2fc':>8}", file=file)
        for j in results.ranking(g)[:n_top]:
            mark = "*" if j in planted else ""
            print(f"  {results.gene_names[j] + mark:<12} {results.z[g, j]:8.2f} {format_p(results.pvals[g, j]):>10} "
                  f"{format_p(adjusted[g, j]):>10} {log2fc[g, j]:8.2f}", file=file)


# ---------------------------------------------------------------------------------------------------
# Command line


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    data = parser.add_argument_group("data (synthetic unless --h5ad is given)")
    data.add_argument("--h5ad", metavar="PATH", help="read the cells from an .h5ad file")
    data.add_argument("--groupby", metavar="COLUMN", help="obs column holding the groups (with --h5ad)")
    data.add_argument("--layer", metavar="L", help="use this layer instead of X (with --h5ad)")
    data.add_argument("--cells", type=int, default=30_000, help="synthetic cells (default 30000)")
    data.add_argument("--genes", type=int, default=3_000, help="synthetic genes (default 3000)")
    data.add_argument("--types", type=int, default=10, help="synthetic cell types (default 10)")
    data.add_argument("--markers", type=int, default=5, help="planted markers per type (default 5)")
    data.add_argument("--seed", type=int, default=0, help="seed of the synthetic data (default 0)")
    data.add_argument("--dense", action="store_true", help="test the synthetic data as a dense matrix")
    test = parser.add_argument_group("test")
    test.add_argument("--reference", metavar="GROUP", help="test every group against GROUP instead of the rest")
    test.add_argument("--alternative", choices=ALTERNATIVES, default="two-sided")
    test.add_argument("--no-continuity", dest="use_continuity", action="store_false",
                      help="no continuity correction")
    test.add_argument("--no-tie-correct", dest="tie_correct", action="store_false", help="no tie correction")
    test.add_argument("--is-log1p", dest="is_log1p", action="store_true", default=True,
                      help="values are log1p-transformed: fold changes of expm1 (default)")
    test.add_argument("--not-log1p", dest="is_log1p", action="store_false",
                      help="values are plain expression: fold changes of the values")
    test.add_argument("--exp-post-agg", action="store_true",
                      help="with log1p values: expm1 of the group means instead of the mean of expm1")
    test.add_argument("--chunk-size", type=int, default=256, help="genes per chunk (default 256)")
    test.add_argument("--threads", type=int, default=None, help="worker threads (default: one per CPU)")
    out = parser.add_argument_group("output")
    out.add_argument("--n-top", type=int, default=10, help="genes listed per group (default 10)")
    out.add_argument("--out", metavar="CSV", help="write the full table to CSV")
    out.add_argument("--plot", metavar="PNG", help="draw a volcano plot per group")
    out.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    if args.h5ad and not args.groupby:
        parser.error("--h5ad needs --groupby")
    if args.chunk_size < 1 or (args.threads is not None and args.threads < 1) or args.n_top < 1:
        parser.error("--chunk-size, --threads and --n-top must be at least 1")
    return args


def progress_bar(total: int, disabled: bool):
    """A tqdm bar over `total` genes, or None when disabled or tqdm is not installed."""
    if disabled:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="gene", desc="testing", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    started = time.perf_counter()
    markers = None
    try:
        if args.h5ad:
            x, labels, categories, gene_names = load_h5ad(args.h5ad, args.groupby, args.layer)
            source = args.h5ad
        else:
            data = synthetic_data(args.cells, args.genes, args.types, args.markers, args.seed)
            x, labels, categories, gene_names = data.x, data.labels, None, data.gene_names
            markers = data.markers
            if args.dense:
                x = x.toarray()
            source = f"synthetic data (seed {args.seed})"
        groups, group_names = build_groups(labels, args.reference, categories)
    except ImportError as exc:
        print(f"error: {exc}; install the examples extra: python3 -m pip install \".[examples]\"", file=sys.stderr)
        return 2
    except (OSError, ValueError, KeyError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    loaded = time.perf_counter()
    kind = "sparse " + x.format.upper() if sp.issparse(x) else "dense"
    density = f", {x.nnz / max(1, x.shape[0] * x.shape[1]):.1%} stored" if sp.issparse(x) else ""
    print(f"{source}: {x.shape[0]:,} cells x {x.shape[1]:,} genes, {kind} {x.dtype}{density}; "
          f"{len(group_names)} groups ({loaded - started:.1f} s)")
    if len(group_names) < 2:
        print("error: need at least two groups", file=sys.stderr)
        return 2

    bar = progress_bar(x.shape[1], args.no_progress)
    try:
        results = rank_genes_groups(
            x, groups, group_names=group_names, gene_names=gene_names, alternative=args.alternative,
            use_continuity=args.use_continuity, tie_correct=args.tie_correct, is_log1p=args.is_log1p,
            exp_post_agg=args.exp_post_agg, chunk_size=args.chunk_size, threads=args.threads,
            progress=bar.update if bar is not None else None)
    except ValueError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    finally:
        if bar is not None:
            bar.close()
    tested = time.perf_counter()
    adjusted = benjamini_hochberg(results.pvals)
    threads = args.threads or os.cpu_count() or 1
    mode = "one-vs-rest" if groups.encoded_ref_group < 0 else f"one-vs-reference ({args.reference})"
    print(f"{mode}, {args.alternative}: {len(results.tested_groups())} groups x {x.shape[1]:,} genes tested in "
          f"{tested - loaded:.2f} s ({threads} threads, chunks of {args.chunk_size} genes)")

    print_top_genes(results, adjusted, args.n_top, markers)
    if markers is not None:
        recovery = marker_recovery(results, markers, args.n_top)
        print(f"\nplanted markers in each type's top {args.n_top} (marked * above):")
        print("  " + "  ".join(f"{name} {hit}/{of}" for name, (hit, of) in recovery.items()))
        hits, planted = (sum(v[i] for v in recovery.values()) for i in (0, 1))
        print(f"  recovered {hits} of {planted} planted markers")
    if args.out:
        n = write_csv(args.out, results, adjusted)
        print(f"\nwrote {n:,} rows to {args.out}")
    if args.plot:
        try:
            volcano_plot(args.plot, results)
            print(f"wrote volcano plots to {args.plot}")
        except ImportError as exc:
            print(f"error: {exc}; install the examples extra to draw plots", file=sys.stderr)
            return 2
    print(f"total {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
