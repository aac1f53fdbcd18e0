"""What to test in an AnnData object: the matrix (X, a layer or .raw, by scanpy's rules), its gene
names, and the cell labels of an obs column."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import pandas as pd
from anndata import AnnData

from ._groups import as_categorical, quoted


@dataclass(frozen=True)
class Selection:
    x: Any  # the matrix as stored: in memory or backed
    var_names: pd.Index
    what: str  # how messages name it, e.g. "adata.layers['log1p']"
    use_raw: bool
    hint: str  # other matrices of `adata` to test instead, for messages about the values


def check_adata(adata: object) -> AnnData:
    if not isinstance(adata, AnnData):
        raise TypeError(
            f"adata must be an AnnData object, not {type(adata).__name__}; for a matrix and a label "
            f"array use vesk.wilcoxon(X, labels)"
        )
    return adata


def select_matrix(adata: AnnData, *, layer: object, use_raw: bool | None) -> Selection:
    """The matrix to test. As in scanpy, `use_raw=None` means .raw when it exists, except that a
    `layer` asked for is taken instead of .raw (scanpy stops there with an error)."""
    if layer is not None and not isinstance(layer, str):
        raise TypeError(f"layer must be the name of a layer of adata, or None for adata.X; not {layer!r}")
    if use_raw is None:
        use_raw = layer is None and adata.raw is not None
    if use_raw and layer is not None:
        raise ValueError(f"use_raw=True and layer={layer!r} both choose the matrix to test; pass only one of them")
    if use_raw and adata.raw is None:
        raise ValueError("use_raw=True, but adata.raw is empty; pass use_raw=False to test adata.X, or a layer")

    # Newer anndata lists X among the layers under the key None.
    layers = [name for name in adata.layers.keys() if name is not None]
    alternatives = []
    if adata.raw is not None and not use_raw:
        alternatives.append("use_raw=True")
    alternatives += [f"layer={name!r}" for name in layers if name != layer]
    hint = f" (e.g. {' or '.join(alternatives)})" if alternatives else ""

    if layer is not None:
        if layer not in layers:
            have = f"its layers are {quoted(layers)}" if layers else "it has no layers"
            raise ValueError(f"adata has no layer {layer!r}; {have}")
        return Selection(adata.layers[layer], adata.var_names, f"adata.layers[{layer!r}]", False, hint)
    if use_raw:
        raw = adata.raw
        assert raw is not None
        return Selection(raw.X, raw.var_names, "adata.raw.X", True, hint)
    if adata.X is None:
        raise ValueError(f"adata.X is empty; pass the matrix to test as a layer{hint}")
    return Selection(adata.X, adata.var_names, "adata.X", False, hint)


def obs_labels(adata: AnnData, groupby: object) -> tuple[pd.Categorical, str]:
    """The labels of the obs column `groupby` (categories in their order) and how messages name them."""
    if not isinstance(groupby, str):
        raise TypeError(f"groupby must be the name of a column of adata.obs, not {groupby!r}")
    if groupby not in adata.obs.columns:
        raise ValueError(f"adata.obs has no column {groupby!r}; its columns are {quoted(adata.obs.columns)}")
    return as_categorical(adata.obs[groupby]), f"adata.obs[{groupby!r}]"


def log1p_base(adata: AnnData) -> float | None:
    """The base of scanpy's log1p (adata.uns['log1p']['base']), or None for the natural logarithm."""
    settings = adata.uns.get("log1p")
    base = settings.get("base") if isinstance(settings, dict) else None
    if base is None:
        return None
    base = float(base)
    if not (math.isfinite(base) and base > 1):
        raise ValueError(f"adata.uns['log1p']['base'] is {base}; a logarithm base must be a number above 1")
    return base
