"""Exact Wilcoxon rank-sum (Mann-Whitney U) tests for the marker genes of single-cell data.

``rank_genes_groups`` is a drop-in for scanpy's ``rank_genes_groups(method="wilcoxon")`` on an
AnnData object; ``wilcoxon`` runs the same tests on a bare matrix and labels and returns a tidy
table. The statistics are computed by the compiled module ``vesk_backend``.
"""

from importlib.metadata import PackageNotFoundError, version

from ._api import rank_genes_groups, wilcoxon
from ._results import benjamini_hochberg
from ._warnings import VeskInputWarning

try:
    __version__ = version("vesk")
except PackageNotFoundError:  # imported from a source tree that is not installed
    __version__ = "unknown"

__all__ = ["VeskInputWarning", "benjamini_hochberg", "rank_genes_groups", "wilcoxon"]
