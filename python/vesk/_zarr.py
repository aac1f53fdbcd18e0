"""AnnData stored as zarr (anndata's `write_zarr`), opened out of core: the cell and gene tables and `uns`
read into memory, every matrix (X, layers, `.raw`) left in the store and read a panel at a time, checked
as every matrix read from disk is (`_stored`)."""

from __future__ import annotations

import os
from typing import Any

from anndata import AnnData


def is_zarr_store(path: str) -> bool:
    """A folder holding a zarr group (format 2 or 3)."""
    return os.path.isdir(path) and any(os.path.isfile(os.path.join(path, name)) for name in ("zarr.json", ".zgroup"))


def store_path(x: Any) -> str | None:
    """The folder of the zarr store a matrix (a zarr array, or anndata's sparse dataset over a zarr group)
    is read from, or None."""
    element = getattr(x, "group", x)
    store = getattr(element, "store", None)
    if store is None or type(element).__module__.split(".")[0] != "zarr":
        return None
    root = getattr(store, "root", None) or getattr(store, "path", None)
    return str(root) if root is not None else str(store)


def open_zarr(path: str) -> AnnData:
    """The AnnData object of the zarr store at `path`, its matrices left in the store."""
    import zarr
    from anndata.io import read_elem, sparse_dataset

    from ._anndata import check_shape

    group = zarr.open_group(path, mode="r")

    def lazy(element: Any) -> Any:
        encoding = element.attrs.get("encoding-type")
        if encoding in ("csr_matrix", "csc_matrix"):
            return sparse_dataset(element)
        if isinstance(element, zarr.Array):
            return element
        return read_elem(element)  # a matrix of another encoding: read as anndata reads it

    def table(name: str) -> Any:
        return read_elem(group[name]) if name in group else None

    obs, var = table("obs"), table("var")

    def matrix(element: Any, what: str, n_genes: int | None) -> Any:
        # anndata takes the shape of a matrix it is given over the tables': a damaged store can disagree.
        x = lazy(element)
        expected = (len(obs) if obs is not None else x.shape[0], n_genes if n_genes is not None else x.shape[1])
        check_shape(x, expected, f"{what} in {path}")
        return x

    n_genes = len(var) if var is not None else None
    layers = {}
    if "layers" in group:
        layers = {
            name: matrix(element, f"adata.layers[{name!r}]", n_genes) for name, element in group["layers"].members()
        }
    adata = AnnData(
        X=matrix(group["X"], "adata.X", n_genes) if "X" in group else None,
        obs=obs,
        var=var,
        uns=table("uns") or {},
        layers=layers,
    )
    if "raw" in group and "X" in group["raw"]:
        raw = group["raw"]
        raw_var: Any = read_elem(raw["var"]) if "var" in raw else None
        raw_x = matrix(raw["X"], "adata.raw.X", len(raw_var) if raw_var is not None else None)
        adata.raw = AnnData(X=raw_x, obs=obs, var=raw_var)
    return adata
