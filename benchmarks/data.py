"""Single-cell-like test data: normalised, log1p-transformed negative-binomial counts."""

from __future__ import annotations

from dataclasses import dataclass
from types import SimpleNamespace

import numpy as np
import scipy.sparse as sp


@dataclass
class Dataset:
    csr: sp.csr_matrix
    labels: np.ndarray
    n_groups: int

    @property
    def shape(self):
        return self.csr.shape


def make_groups(labels: np.ndarray, n_groups: int, ref: int = -1) -> SimpleNamespace:
    """The group container of a label vector (codes 0 .. n_groups - 1)."""
    counts = np.bincount(labels, minlength=n_groups).astype(np.uintp)
    return SimpleNamespace(
        encoded_groups=labels.astype(np.uintp),
        counts=counts,
        indices=np.argsort(labels, kind="stable").astype(np.uintp),
        indptr=np.concatenate([[0], np.cumsum(counts)]).astype(np.uintp),
        encoded_ref_group=ref,
    )


def make_dataset(
    n_cells: int, n_genes: int, density: float = 0.08, n_groups: int = 20, dtype=np.float32, seed: int = 0
) -> Dataset:
    """Cells x genes, about `density` of the entries stored.

    Per gene, a mean expression spread over orders of magnitude decides how many cells express it;
    expressed cells get 1 + negative-binomial counts scaled by a per-cell size factor. Counts are
    normalised to 1e4 per cell and log1p-transformed. Groups have uneven (Dirichlet) sizes, and each
    group raises a few genes of its own.
    """
    rng = np.random.default_rng(seed)
    labels = rng.choice(n_groups, size=n_cells, p=rng.dirichlet(np.full(n_groups, 2.0))).astype(np.intp)
    size_factor = rng.lognormal(0.0, 0.4, size=n_cells).astype(np.float32)
    gene_mean = np.exp(rng.uniform(np.log(0.05), np.log(20.0), size=n_genes))
    # Share of expressing cells per gene, scaled so that the average density is as asked.
    share = 1.0 - np.exp(-gene_mean)
    share = np.clip(share * density / share.mean(), 0.001, 0.95)
    markers = rng.choice(n_genes, size=(n_groups, max(1, min(5, n_genes // n_groups))), replace=False)

    columns, rows, values = [], [], []
    for gene in range(n_genes):
        p = np.full(n_cells, share[gene], dtype=np.float32)
        for group in np.flatnonzero((markers == gene).any(axis=1)):
            p[labels == group] = min(0.95, 3 * share[gene])
        expressed = np.flatnonzero(rng.random(n_cells, dtype=np.float32) < p)
        counts = 1 + rng.negative_binomial(2, 2 / (2 + gene_mean[gene]), size=expressed.size)
        rows.append(expressed)
        columns.append(np.full(expressed.size, gene, dtype=np.int32))
        values.append((counts * size_factor[expressed]).astype(np.float32))
    rows, columns, values = np.concatenate(rows), np.concatenate(columns), np.concatenate(values)
    library = np.bincount(rows, weights=values, minlength=n_cells)
    values = np.log1p(values / library[rows].clip(min=1e-9) * 1e4).astype(dtype)
    csr = sp.csr_matrix((values, (rows, columns)), shape=(n_cells, n_genes), dtype=dtype)
    csr.sort_indices()
    return Dataset(csr=csr, labels=labels, n_groups=n_groups)


def tie_heavy(csr):
    """The same matrix with each stored value rounded to a multiple of 0.5 (at least 0.5): few levels."""
    out = csr.copy()
    out.data = np.maximum(np.round(out.data * 2.0) / 2.0, 0.5).astype(out.data.dtype)
    return out


def with_index_dtype(matrix, index_dtype):
    """The same matrix with its indices and indptr converted to `index_dtype`."""
    out = matrix.copy()
    out.indices = out.indices.astype(index_dtype)
    out.indptr = out.indptr.astype(index_dtype)
    return out
