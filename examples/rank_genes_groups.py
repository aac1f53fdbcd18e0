#!/usr/bin/env python3
"""Marker genes of every cell type with vesk: exact Wilcoxon rank-sum tests, in scanpy's layout.

Every group of cells is tested against all other cells (one-vs-rest), or against one reference group
with --reference, for every gene, by `vesk.rank_genes_groups`; the top genes of each group are printed.

    python3 examples/rank_genes_groups.py                      # synthetic data with planted markers
    python3 examples/rank_genes_groups.py --h5ad data.h5ad --groupby cell_type [--reference B]

Without --h5ad the script makes a seeded synthetic data set (negative-binomial counts, planted marker
genes, normalised to 1e4 counts per cell and log1p-transformed, as a sparse CSR float32 matrix) and
reports how many of each type's planted markers it recovers. matplotlib (the `examples` extra) is
needed only for --plot.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import anndata
import numpy as np
import pandas as pd
import scipy.sparse as sp

import vesk

ALTERNATIVES = ("two-sided", "greater", "less")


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


def as_anndata(data: SyntheticData) -> anndata.AnnData:
    obs = pd.DataFrame({"cell_type": pd.Categorical(data.labels)}, index=[f"cell{i}" for i in range(len(data.labels))])
    return anndata.AnnData(X=data.x, obs=obs, var=pd.DataFrame(index=data.gene_names))


def marker_recovery(table: pd.DataFrame, markers: dict[str, np.ndarray], gene_names: np.ndarray,
                    n_top: int) -> dict[str, tuple[int, int]]:
    """For every tested group with planted markers: (planted markers in its top n_top genes, planted)."""
    found = {}
    for group, rows in table.groupby("group", observed=True, sort=False):
        if group in markers:
            planted = set(gene_names[markers[group]])
            found[str(group)] = (len(planted & set(rows["gene"].head(n_top))), len(planted))
    return found


# ---------------------------------------------------------------------------------------------------
# Results


def results_table(adata: anndata.AnnData, key: str = "rank_genes_groups") -> pd.DataFrame:
    """The results in `adata.uns[key]` as one table, each group's genes strongest first: group, gene,
    z, p, p_adj, log2fc (what scanpy.get.rank_genes_groups_df gives, without needing scanpy)."""
    uns = adata.uns[key]
    parts = [pd.DataFrame({"group": group, "gene": uns["names"][group], "z": uns["scores"][group],
                           "p": uns["pvals"][group], "p_adj": uns["pvals_adj"][group],
                           "log2fc": uns["logfoldchanges"][group]})
             for group in uns["names"].dtype.names]
    return pd.concat(parts, ignore_index=True)


def volcano_plot(path: str, table: pd.DataFrame, versus: str, n_label: int = 5) -> None:
    """One volcano plot per tested group: log2 fold change against -log10 adjusted p-value (p-values
    that underflow to 0 are drawn at the top)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = list(dict.fromkeys(table["group"]))
    ncols = min(4, len(groups))
    nrows = -(-len(groups) // ncols)
    fig, axes = plt.subplots(nrows, ncols, figsize=(4 * ncols, 3.5 * nrows), squeeze=False)
    for ax, group in zip(axes.flat, groups):
        rows = table[table["group"] == group]
        x = rows["log2fc"].to_numpy()
        y = -np.log10(np.maximum(rows["p_adj"].to_numpy(), 1e-300))
        limit = max(1.0, 1.1 * float(np.max(np.abs(x[np.isfinite(x)]), initial=0.0)))
        x = np.clip(x, -limit, limit)
        ax.scatter(x, y, s=4, c="0.6", linewidths=0, rasterized=True)
        ax.scatter(x[:n_label], y[:n_label], s=12, c="tab:red", linewidths=0)
        for gene, gx, gy in zip(rows["gene"][:n_label], x[:n_label], y[:n_label]):
            ax.annotate(str(gene), (gx, gy), fontsize=7, xytext=(3, 2), textcoords="offset points")
        ax.set_title(f"{group} vs {versus}", fontsize=9)
        ax.set_xlabel("log2 fold change", fontsize=8)
        ax.set_ylabel("-log10 adjusted p", fontsize=8)
        ax.axhline(-np.log10(0.05), color="0.8", lw=0.8, ls="--")
        ax.tick_params(labelsize=7)
    for ax in axes.flat[len(groups):]:
        ax.set_visible(False)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def format_p(p: float) -> str:
    return "<1e-300" if p == 0 else f"{p:.3g}"


def print_top_genes(table: pd.DataFrame, sizes: pd.Series, versus: str, n_top: int,
                    planted: dict[str, set[str]] | None = None, file=sys.stdout) -> None:
    for group, rows in table.groupby("group", observed=True, sort=False):
        marked = planted.get(str(group), set()) if planted else set()
        print(f"\n{group} ({sizes[group]:,} cells) vs {versus}", file=file)
        print(f"  {'gene':<12} {'z':>8} {'p':>10} {'p_adj':>10} {'log2fc':>8}", file=file)
        for row in rows.head(n_top).itertuples():
            name = str(row.gene) + ("*" if row.gene in marked else "")
            print(f"  {name:<12} {row.z:8.2f} {format_p(row.p):>10} {format_p(row.p_adj):>10} {row.log2fc:8.2f}",
                  file=file)


# ---------------------------------------------------------------------------------------------------
# Command line


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    data = parser.add_argument_group("data (synthetic unless --h5ad is given)")
    data.add_argument("--h5ad", metavar="PATH", help="read the cells from an .h5ad file")
    data.add_argument("--groupby", metavar="COLUMN", help="obs column holding the groups (with --h5ad)")
    data.add_argument("--layer", metavar="L", help="test this layer instead of X or .raw (with --h5ad)")
    data.add_argument("--cells", type=int, default=30_000, help="synthetic cells (default 30000)")
    data.add_argument("--genes", type=int, default=3_000, help="synthetic genes (default 3000)")
    data.add_argument("--types", type=int, default=10, help="synthetic cell types (default 10)")
    data.add_argument("--markers", type=int, default=5, help="planted markers per type (default 5)")
    data.add_argument("--seed", type=int, default=0, help="seed of the synthetic data (default 0)")
    data.add_argument("--dense", action="store_true", help="test the synthetic data as a dense matrix")
    test = parser.add_argument_group("test (vesk.rank_genes_groups's defaults unless given)")
    test.add_argument("--reference", metavar="GROUP", help="test every group against GROUP instead of the rest")
    test.add_argument("--alternative", choices=ALTERNATIVES, default="two-sided")
    test.add_argument("--continuity", dest="use_continuity", action="store_true",
                      help="apply the continuity correction")
    test.add_argument("--no-tie-correct", dest="tie_correct", action="store_false", help="no tie correction")
    test.add_argument("--not-log1p", dest="is_log1p", action="store_false",
                      help="values are plain expression: fold changes of the values, not of expm1")
    test.add_argument("--no-exp-post-agg", dest="exp_post_agg", action="store_false",
                      help="fold changes of the means of expm1 of the values, not expm1 of their means")
    test.add_argument("--chunk-size", type=int, default=None, help="genes per chunk (default: chosen by size)")
    test.add_argument("--threads", type=int, default=None, help="worker threads (default: one per CPU)")
    out = parser.add_argument_group("output")
    out.add_argument("--n-top", type=int, default=10, help="genes listed per group (default 10)")
    out.add_argument("--out", metavar="CSV", help="write the full table to CSV")
    out.add_argument("--plot", metavar="PNG", help="draw a volcano plot per group")
    out.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    if args.h5ad and not args.groupby:
        parser.error("--h5ad needs --groupby")
    if (args.chunk_size is not None and args.chunk_size < 1) or (args.threads is not None and args.threads < 1) \
            or args.n_top < 1:
        parser.error("--chunk-size, --threads and --n-top must be at least 1")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    started = time.perf_counter()
    markers, gene_names = None, None
    try:
        if args.h5ad:
            adata = anndata.read_h5ad(args.h5ad)
            groupby, source = args.groupby, args.h5ad
        else:
            data = synthetic_data(args.cells, args.genes, args.types, args.markers, args.seed)
            adata = as_anndata(data)
            if args.dense:
                adata.X = adata.X.toarray()
            groupby, source = "cell_type", f"synthetic data (seed {args.seed})"
            markers, gene_names = data.markers, data.gene_names
    except OSError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    loaded = time.perf_counter()
    x = adata.X
    kind = "sparse " + x.format.upper() if sp.issparse(x) else "dense"
    density = f", {x.nnz / max(1, x.shape[0] * x.shape[1]):.1%} stored" if sp.issparse(x) else ""
    print(f"{source}: {adata.n_obs:,} cells x {adata.n_vars:,} genes, {kind} {x.dtype}{density} "
          f"({loaded - started:.1f} s)")

    try:
        vesk.rank_genes_groups(
            adata, groupby, reference=args.reference or "rest", layer=args.layer, alternative=args.alternative,
            use_continuity=args.use_continuity, tie_correct=args.tie_correct, is_log1p=args.is_log1p,
            exp_post_agg=args.exp_post_agg, chunk_size=args.chunk_size, n_jobs=args.threads,
            progress=False if args.no_progress else None)
    except (ValueError, TypeError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    tested = time.perf_counter()
    table = results_table(adata)
    threads = args.threads or os.cpu_count() or 1
    versus = "rest" if args.reference is None else args.reference
    mode = "one-vs-rest" if args.reference is None else f"one-vs-reference ({args.reference})"
    n_groups = table["group"].nunique()
    print(f"{mode}, {args.alternative}: {n_groups} groups x {adata.n_vars:,} genes tested in "
          f"{tested - loaded:.2f} s ({threads} threads)")

    sizes = adata.obs[groupby].value_counts()
    planted = None
    if markers is not None and gene_names is not None:
        planted = {name: set(gene_names[genes]) for name, genes in markers.items()}
    print_top_genes(table, sizes, versus, args.n_top, planted)
    if markers is not None and gene_names is not None:
        recovery = marker_recovery(table, markers, gene_names, args.n_top)
        print(f"\nplanted markers in each type's top {args.n_top} (marked * above):")
        print("  " + "  ".join(f"{name} {hit}/{of}" for name, (hit, of) in recovery.items()))
        hits, planted_total = (sum(v[i] for v in recovery.values()) for i in (0, 1))
        print(f"  recovered {hits} of {planted_total} planted markers")
    if args.out:
        table.to_csv(args.out, index=False)
        print(f"\nwrote {len(table):,} rows to {args.out}")
    if args.plot:
        try:
            volcano_plot(args.plot, table, versus)
            print(f"wrote volcano plots to {args.plot}")
        except ImportError as exc:
            print(f"error: {exc}; install the examples extra to draw plots", file=sys.stderr)
            return 2
    print(f"total {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
