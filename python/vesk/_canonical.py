"""Sparse matrices as the chunk tests take them, from every source alike (in memory, a file's panels, a
Dask array's blocks): indices sorted within each column, duplicate entries summed, no stored zeros. One
step makes them so, and one warning says what it found, once per run.

Only a matrix whose structure was checked comes here (pointers in order, every index in range): SciPy's
own routines below trust both.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from ._warnings import warn_input


@dataclass
class Fixed:
    """What making a matrix (or its parts) canonical found."""

    unsorted: bool = False  # indices out of order within a column or row
    duplicates: bool = False  # entries stored twice, now summed

    def add(self, other: Fixed) -> None:
        self.unsorted |= other.unsorted
        self.duplicates |= other.duplicates

    def warn(self, what: str, silence: str) -> None:
        """The one warning about what was fixed, if anything was."""
        found = [
            text
            for text, present in (("unsorted indices", self.unsorted), ("duplicate entries", self.duplicates))
            if present
        ]
        if found:
            warn_input(
                f"{what} has {' and '.join(found)}; it is tested as a canonical copy (indices sorted, duplicates "
                f"summed). Call X.sum_duplicates() on it first to save the copy or to sum the duplicates as "
                f"you mean to{silence}"
            )


def made_canonical(
    x: Any, *, owned: bool, canonical: bool | None = None, zeros: bool | None = None
) -> tuple[Any, Fixed]:
    """`x` (CSR or CSC, structure checked) with sorted indices, duplicates summed and no stored zeros, and
    what was fixed. `x` itself is changed only if `owned`; otherwise a copy is made when something needs
    fixing. `canonical` and `zeros` say what is already known (None: look)."""
    fixed = Fixed()
    if canonical is None:
        canonical = bool(x.has_canonical_format)
    if not canonical:
        fixed.unsorted = not x.has_sorted_indices
        if not owned:
            x, owned = x.copy(), True
        stored = x.nnz
        x.sum_duplicates()
        fixed.duplicates = x.nnz < stored
        zeros = None  # summed duplicates may cancel to zero
    if zeros is None:
        zeros = bool(np.count_nonzero(x.data) < x.nnz)
    if zeros:
        if not owned:
            x = x.copy()
        x.eliminate_zeros()
    return x, fixed
