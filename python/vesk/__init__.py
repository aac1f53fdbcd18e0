"""Exact Wilcoxon rank-sum (Mann-Whitney U) tests, and scanpy's t-tests, for the marker genes of
single-cell data.

``rank_genes_groups`` is a drop-in for scanpy's ``rank_genes_groups`` (``method="wilcoxon"``,
``"t-test"`` or ``"t-test_overestim_var"``) on an AnnData object; ``wilcoxon`` runs the Wilcoxon tests
on a bare matrix and labels and returns a tidy table. The statistics are computed by the compiled
modules ``vesk_backend`` and ``vesk._kernels``.

The functions are imported when first used, so that the command line starts without loading
anndata and pandas.
"""

from importlib import import_module
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    __version__: str
    from ._api import rank_genes_groups, wilcoxon
    from ._errors import VeskInputError
    from ._results import benjamini_hochberg
    from ._warnings import VeskInputWarning

__all__ = ["VeskInputError", "VeskInputWarning", "benjamini_hochberg", "rank_genes_groups", "wilcoxon"]

_HOMES = {
    "rank_genes_groups": "._api",
    "wilcoxon": "._api",
    "benjamini_hochberg": "._results",
    "VeskInputError": "._errors",
    "VeskInputWarning": "._warnings",
}


def __getattr__(name: str) -> Any:
    if name == "__version__":
        from ._version import package_version

        globals()[name] = package_version()
        return globals()[name]
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'vesk' has no attribute {name!r}")
    value = getattr(import_module(home, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
