"""Seeded synthetic single-cell data with planted marker genes, for the demo and for tests.

The counts of gene j in a cell of type t with library size s are geometric with mean
mu = s * m[t, j] (a negative binomial of dispersion 1: P(count >= k) = rho**k, rho = mu / (1 + mu)).
That distribution is drawn in time proportional to the stored entries, not to cells x genes: within a
block of cells that share type and library size, a gene's nonzero cells are found by skipping
geometric gaps, and each nonzero count comes from the closed-form inverse of the distribution, one
uniform draw and one logarithm per entry.
"""

from __future__ import annotations

import math
from collections import deque
from collections.abc import Mapping
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
import scipy.sparse as sp
from numpy.typing import NDArray
from scipy.special import ndtri

from ._options import available_cpus
from ._types import F64

# Library sizes take this many levels of a log-normal (sigma 0.5): cells of one type and level are
# a block whose genes each have one count distribution, which the gap skipping needs.
LIBRARY_LEVELS = 8
LIBRARY_SIGMA = 0.5
# Gaps drawn per block and gene beyond the expected nonzero count, in standard deviations; blocks
# that still fall short are finished in a second round.
SLACK_SD = 3.0
TARGET_SUM = 1e4  # counts per cell after normalisation

I64 = NDArray[np.int64]


@dataclass(frozen=True)
class SyntheticData:
    """Cells x genes of log1p(counts normalised to 1e4 per cell), with the truth behind them."""

    x: sp.csr_matrix  # float32, canonical
    labels: pd.Categorical  # cell type of every cell
    gene_names: NDArray[np.str_]
    markers: dict[str, NDArray[np.intp]]  # cell type -> columns of its planted marker genes, sorted


def check_sizes(n_cells: int, n_genes: int, n_types: int, n_markers: int) -> None:
    """Raises ValueError naming the first size that cannot make a data set."""
    if n_types < 2:
        raise ValueError(f"--types must be at least 2 (one group is tested against the others), not {n_types}")
    if n_cells < 4 * n_types:
        raise ValueError(f"--cells must be at least 4 per type ({4 * n_types} for {n_types} types), not {n_cells}")
    if n_markers < 1:
        raise ValueError(f"--markers must be at least 1, not {n_markers}")
    if n_genes < 2 * n_types * n_markers:
        raise ValueError(
            f"--genes must be at least {2 * n_types * n_markers} for {n_types} types with "
            f"{n_markers} planted markers each, not {n_genes}"
        )


def type_names(n_types: int) -> list[str]:
    """The names of the cell types: type0..type9, or type00..type11 for 12 types, and so on."""
    width = len(str(n_types - 1))
    return [f"type{t:0{width}d}" for t in range(n_types)]


def gap_draws(
    rng: np.random.Generator, rho: F64, n: int, start: I64, wanted: I64
) -> tuple[NDArray[Any], NDArray[Any], I64]:
    """Successes of Bernoulli(rho[p]) trials at positions start[p], start[p] + 1, ... below n, from
    wanted[p] geometric gaps per pair p.

    Returns (pairs, positions, reached): the pair of every success, in pair order; its position,
    ascending within a pair; and the position each pair's last gap reached (>= n if enough).
    """
    pairs = np.repeat(np.arange(rho.size, dtype=np.int32), wanted)
    u = 1.0 - rng.random(pairs.size, dtype=np.float32)  # in (0, 1]
    scale = (1.0 / np.log1p(-rho)).astype(np.float32)
    gaps = np.log(u)
    gaps *= scale[pairs]
    np.floor(gaps, out=gaps)
    np.minimum(gaps, n, out=gaps)  # a gap past the last trial is as good as any longer one
    gaps += 1.0
    ends = np.cumsum(wanted)
    # Positions stay below (draws + 1) * (n + 1): 32 bits where that fits.
    index = np.dtype(np.int32) if (pairs.size + 1) * (n + 1) < 2**31 else np.dtype(np.int64)
    total: NDArray[np.signedinteger[Any]] = np.cumsum(gaps, dtype=index)
    before = np.concatenate([[0], total[ends[:-1] - 1]])
    positions = total - np.repeat((before - start + 1).astype(index), wanted)
    reached = positions[ends - 1].astype(np.int64)
    inside = positions < n
    return pairs[inside], positions[inside], reached


def nonzero_positions(rng: np.random.Generator, rho: F64, n: int) -> tuple[NDArray[Any], NDArray[Any]]:
    """(pairs, positions): the successes of n Bernoulli(rho[p]) trials for every pair p, in pair
    order, positions ascending within a pair."""
    expected = n * rho
    wanted = np.ceil(expected + SLACK_SD * np.sqrt(expected * (1.0 - rho)) + 2.0).astype(np.int64)
    pairs, positions, reached = gap_draws(rng, rho, n, np.zeros(rho.size, np.int64), np.clip(wanted, 1, n + 1))
    short = np.flatnonzero(reached < n)
    if short.size:  # these pairs go on where they stopped, with a gap of at least 1 per trial left
        start = reached[short] + 1
        more, more_positions, _ = gap_draws(rng, rho[short], n, start, n - start + 1)
        at = np.searchsorted(pairs, short[more], side="right")
        pairs = np.insert(pairs, at, short[more])
        positions = np.insert(positions, at, more_positions)
    return pairs, positions


def draw_block(
    rng: np.random.Generator, rho: F64, n: int
) -> tuple[NDArray[np.float32], NDArray[Any], NDArray[np.intp]]:
    """The rows of a block of n cells whose gene j has nonzero probability rho[j]: (values, genes,
    stored entries per row), rows after rows, genes ascending within a row."""
    # Gene j's nonzero cells are the successes of n Bernoulli(rho[j]) trials.
    gene, cell = nonzero_positions(rng, rho, n)
    u = 1.0 - rng.random(gene.size, dtype=np.float32)
    count = np.log(u)
    count /= np.log(rho).astype(np.float32)[gene]
    np.floor(count, out=count)
    count += 1.0  # geometric given >= 1: 1 + floor(log(u) / log(rho))
    lengths = np.bincount(cell, minlength=n)
    scale = (TARGET_SUM / np.maximum(np.bincount(cell, weights=count, minlength=n), 1.0)).astype(np.float32)
    count *= scale[cell]
    values = np.log1p(count, out=count)
    order = np.argsort(cell.astype(np.uint16) if n <= 1 << 16 else cell, kind="stable")  # by cell, genes ascending
    return values[order], gene[order], lengths


def synthetic_data(
    n_cells: int = 30_000,
    n_genes: int = 3_000,
    n_types: int = 10,
    n_markers: int = 5,
    seed: int = 0,
    marker_fold: tuple[float, float] = (3.0, 8.0),
) -> SyntheticData:
    """Counts of cell types that each raise a handful of marker genes, log-normalised, as sparse CSR.

    Parameters
    ----------
    n_cells, n_genes, n_types
        Size of the data set; cell types have uneven sizes (a Dirichlet draw).
    n_markers
        Marker genes planted per type, drawn from the moderately expressed genes.
    seed
        Seed of every random draw: the same arguments give the same data.
    marker_fold
        Range of the factor by which a type raises the mean of each of its markers.

    Returns
    -------
    SyntheticData
        Gene means spread over four orders of magnitude; every type perturbs all means a little
        (log-normal, sigma 0.1) and multiplies those of its markers; cells have their own library size.
        Counts are geometric (negative binomial of dispersion 1), normalised to 1e4 per cell and
        log1p-transformed, as float32.

    Examples
    --------
    >>> data = synthetic_data(200, 40, 2, 3, seed=1)
    >>> data.x.shape, data.x.format, list(data.labels.categories)
    ((200, 40), 'csr', ['type0', 'type1'])
    """
    check_sizes(n_cells, n_genes, n_types, n_markers)
    rng = np.random.default_rng(seed)
    names = type_names(n_types)
    proportions = 0.7 * rng.dirichlet(np.full(n_types, 2.0)) + 0.3 / n_types
    codes = rng.choice(n_types, size=n_cells, p=proportions)
    level = rng.integers(0, LIBRARY_LEVELS, size=n_cells)
    library = np.exp(LIBRARY_SIGMA * ndtri((np.arange(LIBRARY_LEVELS) + 0.5) / LIBRARY_LEVELS))

    base = 10.0 ** rng.uniform(-3.5, 0.5, size=n_genes)  # mean count at library size 1
    means = base * rng.lognormal(0.0, 0.1, size=(n_types, n_genes))
    moderate = np.argsort(np.abs(np.log10(base) - np.log10(0.5)), kind="stable")[: 2 * n_types * n_markers]
    chosen = rng.choice(moderate, size=(n_types, n_markers), replace=False)
    means[np.arange(n_types)[:, None], chosen] *= rng.uniform(*marker_fold, size=(n_types, n_markers))

    # Cells of one block (type, library level) share each gene's count distribution. The rows are
    # ordered by block, so that each block's rows are written in one piece, with no transposition.
    block = np.sort(codes * LIBRARY_LEVELS + level)
    codes = block // LIBRARY_LEVELS
    n_blocks = n_types * LIBRARY_LEVELS
    block_size = np.bincount(block, minlength=n_blocks)
    mu = (means[:, None, :] * library[None, :, None]).reshape(n_blocks, n_genes)
    rho = mu / (1.0 + mu)

    # Sized for the expected entries and some: pages past the end are never touched.
    expected = block_size[:, None] * rho
    capacity = int(expected.sum() + 8.0 * math.sqrt(float((expected * (1.0 - rho)).sum())) + 64.0)
    data = np.empty(capacity, dtype=np.float32)
    indices = np.empty(capacity, dtype=np.int32)
    row_lengths = []
    filled = 0
    # Each block draws from its own generator, so the data do not depend on the number of threads;
    # NumPy releases the interpreter lock in the draws and sorts, so blocks run on every core. A few
    # blocks ahead at most: finished blocks wait in memory until written in order.
    blocks = np.flatnonzero(block_size)
    seeds = np.random.SeedSequence(seed).spawn(blocks.size)
    workers = available_cpus()
    with ThreadPoolExecutor(max_workers=workers) as pool:
        pending: deque[Future[tuple[NDArray[np.float32], NDArray[Any], NDArray[np.intp]]]] = deque()
        for k in range(blocks.size + 2 * workers):
            if k < blocks.size:
                b = blocks[k]
                pending.append(pool.submit(draw_block, np.random.default_rng(seeds[k]), rho[b], int(block_size[b])))
            if k < 2 * workers and k < blocks.size:
                continue
            if not pending:
                break
            values, gene, lengths = pending.popleft().result()
            if filled + values.size > capacity:  # beyond eight standard deviations: grow
                capacity = 2 * (filled + values.size)
                data, indices = np.resize(data, capacity), np.resize(indices, capacity)
            data[filled : filled + values.size] = values
            indices[filled : filled + values.size] = gene
            filled += values.size
            row_lengths.append(lengths)
    indptr = np.concatenate([[0], np.cumsum(np.concatenate(row_lengths))]).astype(np.int32)
    x = sp.csr_matrix((data[:filled], indices[:filled], indptr), shape=(n_cells, n_genes))
    x.has_sorted_indices = True

    gene_names = np.array([f"g{j:0{len(str(n_genes - 1))}d}" for j in range(n_genes)])
    labels = pd.Categorical.from_codes(codes, categories=names)
    markers = {names[t]: np.sort(chosen[t]).astype(np.intp) for t in range(n_types)}
    return SyntheticData(x, labels, gene_names, markers)


def as_anndata(data: SyntheticData) -> Any:
    """The data as an AnnData object: `obs['cell_type']`, planted markers in `var['marker_of']`."""
    from anndata import AnnData

    marker_of = np.full(data.x.shape[1], "", dtype=object)
    for name, genes in data.markers.items():
        marker_of[genes] = name
    obs = pd.DataFrame({"cell_type": data.labels}, index=[f"cell{i}" for i in range(data.x.shape[0])])
    var = pd.DataFrame({"marker_of": marker_of}, index=data.gene_names)
    return AnnData(X=data.x, obs=obs, var=var)


def marker_recovery(
    table: pd.DataFrame, markers: Mapping[str, NDArray[np.intp]], gene_names: NDArray[Any], n_top: int
) -> dict[str, tuple[int, int]]:
    """For every tested group with planted markers: (its planted markers among its top `n_top` genes,
    its planted markers). `table` lists each group's genes strongest first (columns group, gene)."""
    found = {}
    for group, rows in table.groupby("group", observed=True, sort=False):
        if str(group) in markers:
            planted = set(gene_names[markers[str(group)]])
            found[str(group)] = (len(planted & set(rows["gene"].head(n_top))), len(planted))
    return found
