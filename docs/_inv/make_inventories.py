"""Writes the Sphinx inventories (objects.inv, version 2) of the projects the docs link to, one file
per project in this folder, from the list below of the objects the docs name.

The site builds offline: intersphinx reads these files instead of fetching each project's inventory,
and the links point at the projects' public pages. Run it after adding an object to OBJECTS:

    python3 docs/_inv/make_inventories.py

The format: four header lines, then zlib-compressed lines `name domain:role priority uri dispname`,
a dispname `-` standing for the name. In the lists below, `$` in a uri stands for the object's name.
"""

from __future__ import annotations

import zlib
from pathlib import Path

HERE = Path(__file__).parent

# project: (its name in the header, its version, {uri relative to its root: [(name, role), ...]})
OBJECTS: dict[str, tuple[str, str, dict[str, list[tuple[str, str]]]]] = {
    "python": (
        "Python",
        "3",
        {
            "library/typing.html#$": [("typing.Any", "data"), ("typing.Literal", "data")],
            "library/collections.abc.html#$": [
                ("collections.abc.Sequence", "class"),
                ("collections.abc.Mapping", "class"),
            ],
            "library/constants.html#$": [("None", "data"), ("True", "data"), ("False", "data")],
            "library/os.html#$": [("os.PathLike", "class")],
            "library/exceptions.html#$": [
                ("ValueError", "exception"),
                ("TypeError", "exception"),
                ("UserWarning", "exception"),
                ("BaseException", "exception"),
                ("Exception", "exception"),
            ],
            "library/warnings.html#$": [("warnings.filterwarnings", "function")],
            "library/logging.html#module-logging": [("logging", "module")],
            "library/functions.html#$": [("int", "class"), ("float", "class"), ("bool", "class")],
            "library/stdtypes.html#$": [("str", "class"), ("tuple", "class"), ("list", "class")],
            "library/subprocess.html#$": [("subprocess.run", "function")],
            "library/tempfile.html#$": [("tempfile.mkdtemp", "function")],
        },
    ),
    "numpy": (
        "NumPy",
        "2.3",
        {
            "reference/generated/$.html": [
                ("numpy.ndarray", "class"),
                ("numpy.asarray", "function"),
            ],
            "reference/arrays.scalars.html#$": [
                ("numpy.float32", "class"),
                ("numpy.float64", "class"),
                ("numpy.bool", "class"),
                ("numpy.bool_", "class"),
                ("numpy.uintp", "class"),
            ],
            "reference/typing.html#$": [("numpy.typing.NDArray", "data")],
            # the name autodoc gives NDArray in a signature: where it is defined
            "reference/typing.html#numpy.typing.NDArray": [("numpy._typing._array_like.NDArray", "class")],
        },
    ),
    "scipy": (
        "SciPy",
        "1.16",
        {
            "reference/generated/$.html": [
                ("scipy.sparse.csr_matrix", "class"),
                ("scipy.sparse.csc_matrix", "class"),
                ("scipy.sparse.csr_array", "class"),
                ("scipy.sparse.csc_array", "class"),
                ("scipy.stats.mannwhitneyu", "function"),
                ("scipy.stats.ttest_ind", "function"),
            ],
        },
    ),
    "pandas": (
        "pandas",
        "2.3",
        {
            "reference/api/$.html": [
                ("pandas.DataFrame", "class"),
                ("pandas.Index", "class"),
                ("pandas.Categorical", "class"),
                ("pandas.Series", "class"),
            ],
        },
    ),
    "anndata": (
        "anndata",
        "0.12",
        {
            "generated/$.html": [
                ("anndata.AnnData", "class"),
                ("anndata.AnnData.write_h5ad", "method"),
                ("anndata.AnnData.write_zarr", "method"),
                ("anndata.io.read_h5ad", "function"),
                ("anndata.experimental.read_elem_lazy", "function"),
            ],
            # anndata documents its readers in anndata.io; the same function is anndata.read_h5ad
            "generated/anndata.io.read_h5ad.html": [("anndata.read_h5ad", "function")],
        },
    ),
    "scanpy": (
        "Scanpy",
        "1.11",
        {
            "generated/$.html": [
                ("scanpy.tl.rank_genes_groups", "function"),
                ("scanpy.tl.filter_rank_genes_groups", "function"),
                ("scanpy.get.rank_genes_groups_df", "function"),
                ("scanpy.pl.rank_genes_groups", "function"),
                ("scanpy.pl.rank_genes_groups_dotplot", "function"),
                ("scanpy.datasets.pbmc68k_reduced", "function"),
            ],
        },
    ),
    "dask": (
        "Dask",
        "2025",
        {
            "generated/$.html": [("dask.array.Array", "class"), ("dask.array.from_array", "function")],
        },
    ),
    "distributed": (
        "Dask.distributed",
        "2025",
        {
            "api.html#$": [("distributed.Client", "class"), ("distributed.LocalCluster", "class")],
        },
    ),
    "matplotlib": (
        "Matplotlib",
        "3.10",
        {
            "api/_as_gen/$.html": [("matplotlib.figure.Figure", "class")],
        },
    ),
}


def inventory(project: str, version: str, pages: dict[str, list[tuple[str, str]]]) -> bytes:
    header = (
        "# Sphinx inventory version 2\n"
        f"# Project: {project}\n"
        f"# Version: {version}\n"
        "# The remainder of this file is compressed using zlib.\n"
    )
    lines = [
        f"{name} py:{role} 1 {uri.replace('$', name)} -\n" for uri, objects in pages.items() for name, role in objects
    ]
    return header.encode() + zlib.compress("".join(sorted(lines)).encode())


def main() -> None:
    for key, (project, version, pages) in OBJECTS.items():
        (HERE / f"{key}.inv").write_bytes(inventory(project, version, pages))


if __name__ == "__main__":
    main()
