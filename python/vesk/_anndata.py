"""What to test in an AnnData object: the matrix (X, a layer or .raw, by scanpy's rules), its genes (all,
or those of a mask), and the cell labels of an obs column."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd
from anndata import AnnData
from numpy.typing import NDArray

from ._errors import VeskInputError
from ._groups import as_categorical, quoted
from ._words import API_WORDS, Words
from ._zarr import store_path


@dataclass(frozen=True)
class Selection:
    x: Any  # the matrix as stored: in memory or backed
    var_names: pd.Index  # of the genes tested
    what: str  # how messages name it, e.g. "adata.layers['log1p']"
    use_raw: bool
    genes: NDArray[np.intp] | None = None  # the columns of `x` tested, if not all of them
    # Other matrices of `adata` (how a message names the setting that picks it, the matrix), which a
    # message about the values may suggest.
    others: list[tuple[str, Any]] = field(default_factory=list)
    file: str | None = None  # the file of a backed object, which errors about the matrix name

    def hint(self) -> str:
        """Other matrices to test instead (", e.g. ..."), leaving out those whose values do not look
        log1p-transformed either; read only when a message needs it."""
        from ._matrix import looks_log1p

        fitting = [word for word, x in self.others if looks_log1p(x) is not False]
        return f" (e.g. {' or '.join(fitting)})" if fitting else ""


def check_adata(adata: object) -> AnnData:
    if not isinstance(adata, AnnData):
        raise TypeError(
            f"adata must be an AnnData object, not {type(adata).__name__}; for a matrix and a label "
            f"array use vesk.wilcoxon(X, labels)"
        )
    return adata


def select_matrix(
    adata: AnnData, *, layer: object, use_raw: bool | None, mask_var: object = None, words: Words = API_WORDS
) -> Selection:
    """The matrix to test. As in scanpy, `use_raw=None` means .raw when it exists, except that a
    `layer` asked for is taken instead of .raw (scanpy stops there with an error). `mask_var` (a boolean
    array over the matrix's genes, or the name of a boolean column of its var) restricts the genes."""
    if layer is not None and not isinstance(layer, str):
        raise TypeError(f"layer must be the name of a layer of adata, or None for adata.X; not {layer!r}")
    if use_raw is None:
        use_raw = layer is None and adata.raw is not None
    if use_raw and layer is not None:
        raise ValueError(
            f"{words.use_raw} and {words.of_layer(layer)} both choose the matrix to test; pass only one of them"
        )
    if use_raw and adata.raw is None:
        raise ValueError(f"{words.use_raw}, but adata.raw is empty; pass {words.no_raw} to test adata.X, or a layer")

    # Newer anndata lists X among the layers under the key None.
    layers = [name for name in adata.layers.keys() if name is not None]
    others: list[tuple[str, Any]] = []
    if adata.raw is not None and not use_raw:
        others.append((words.use_raw, adata.raw.X))
    others += [(words.of_layer(name), adata.layers[name]) for name in layers if name != layer]

    if layer is not None:
        if layer not in layers:
            have = f"its layers are {quoted(layers)}" if layers else "it has no layers"
            raise ValueError(f"{words.of_layer(layer)}: adata has no layer of that name; {have}")
        x, var, what = adata.layers[layer], adata.var, f"adata.layers[{layer!r}]"
    elif use_raw:
        raw = adata.raw
        assert raw is not None
        x, var, what = raw.X, raw.var, "adata.raw.X"
    else:
        if adata.X is None:
            hint = [word for word, _ in others]
            raise ValueError(f"adata.X is empty; pass the matrix to test as a layer (e.g. {' or '.join(hint)})")
        x, var, what = adata.X, adata.var, "adata.X"
    file = str(adata.filename) if adata.isbacked else store_path(x)
    check_shape(x, (adata.n_obs, len(var)), what if file is None else f"{what} in {file}")
    genes = gene_mask(mask_var, adata.var, len(var), what)
    var_names = var.index if genes is None else var.index[genes]
    return Selection(x, var_names, what, bool(use_raw), genes, others, file)


def check_shape(x: Any, expected: tuple[int, int], what: str) -> None:
    """Refuses a matrix whose shape is not adata's (cells x genes): a damaged file can store one."""
    shape = tuple(getattr(x, "shape", ()))
    if all(isinstance(n, (int, np.integer)) for n in shape) and shape != expected:
        raise VeskInputError(
            f"{what} has shape {tuple(int(n) for n in shape)}, but adata has {expected[0]:,} cells and "
            f"{expected[1]:,} genes there; the file is damaged, or the matrix was replaced by one of another shape"
        )


def gene_mask(mask_var: object, var: pd.DataFrame, n_genes: int, what: str) -> NDArray[np.intp] | None:
    """The columns of the matrix tested (`n_genes` of them) that `mask_var` selects (None: all): a
    boolean array, or as in scanpy the name of a boolean column of adata.var."""
    if mask_var is None:
        return None
    if isinstance(mask_var, str):
        if mask_var not in var.columns:
            columns = quoted(var.columns) if len(var.columns) else "none"
            raise ValueError(f"mask_var={mask_var!r}: adata.var has no column of that name; its columns are {columns}")
        values = var[mask_var].to_numpy()
        named = f"adata.var[{mask_var!r}]"
    else:
        values = np.asarray(mask_var)
        named = "mask_var"
    if values.dtype != np.bool_:
        raise ValueError(f"{named} must hold True or False for every gene of {what}, not values of type {values.dtype}")
    if values.shape != (n_genes,):
        raise ValueError(f"{named} must hold one value per gene of {what} ({n_genes:,}); it has shape {values.shape}")
    if not values.any():
        raise ValueError(f"{named} selects no gene of {what}; select at least one")
    return None if values.all() else np.flatnonzero(values)


def obs_labels(adata: AnnData, groupby: object) -> tuple[pd.Categorical, str]:
    """The labels of the obs column `groupby` (categories in their order) and how messages name them."""
    if not isinstance(groupby, str):
        raise TypeError(f"groupby must be the name of a column of adata.obs, not {groupby!r}")
    if groupby not in adata.obs.columns:
        columns = quoted(adata.obs.columns) if len(adata.obs.columns) else "none"
        raise ValueError(f"adata.obs has no column {groupby!r}; its columns are {columns}")
    return as_categorical(adata.obs[groupby]), f"adata.obs[{groupby!r}]"


def log1p_base(adata: AnnData) -> float | None:
    """The base of scanpy's log1p (adata.uns['log1p']['base']), or None for the natural logarithm."""
    settings = adata.uns.get("log1p")
    base = settings.get("base") if isinstance(settings, dict) else None
    if base is None:
        return None
    problem = f"adata.uns['log1p']['base'] is {base!r}; it must be a number above 1, or None for base e"
    if isinstance(base, (bool, np.bool_)) or not isinstance(base, (int, float, np.integer, np.floating)):
        raise ValueError(problem)
    value = float(base)
    if not (math.isfinite(value) and value > 1):
        raise ValueError(problem)
    return value
