"""Marker-gene results as people read them: the tidy table with
-log10 p-values that stay finite where p underflows, compact top-gene tables, and numbers in words."""

from __future__ import annotations

import math
from collections.abc import Collection, Mapping

import numpy as np
import pandas as pd
from numpy.typing import NDArray
from scipy.special import log_ndtr

from ._files import written
from ._groups import Grouping

F64 = NDArray[np.float64]
LN10 = math.log(10.0)


def neg_log10_p(p: F64, z: F64, alternative: str) -> F64:
    """-log10 of the p-values; where p is below the smallest normal double (subnormal, with few
    digits, or 0), from the z-score it was computed from (p is the normal tail of z), so that the
    strongest genes keep finite, ordered, precise values."""
    with np.errstate(divide="ignore"):
        out = -np.log10(p)
    zero = p < np.finfo(np.float64).tiny
    if np.any(zero):
        zz = z[zero]
        if alternative == "two-sided":
            log_p = log_ndtr(-np.abs(zz)) + math.log(2.0)
        elif alternative == "greater":
            log_p = log_ndtr(-zz)
        else:
            log_p = log_ndtr(zz)
        out[zero] = -log_p / LN10
    return np.asarray(out, dtype=np.float64)


def neg_log10_bh(neg_log10: F64) -> F64:
    """-log10 of Benjamini-Hochberg adjusted p-values, computed from -log10 p so that it stays finite
    where the adjusted p-value underflows. NaN entries stay NaN and do not count as tests."""
    out = np.full(neg_log10.shape, np.nan)
    tested = ~np.isnan(neg_log10)
    values = neg_log10[tested]
    m = values.size
    if m == 0:
        return out
    order = np.argsort(-values, kind="stable")  # smallest p first
    # q_(i) = min over j >= i of p_(j) m / j  <=>  -log10 q_(i) = max over j >= i of (L_j - log10(m / j))
    shifted = values[order] - np.log10(m / np.arange(1, m + 1))
    best = np.maximum(np.maximum.accumulate(shifted[::-1])[::-1], 0.0)
    unsorted = np.empty(m)
    unsorted[order] = best
    out[tested] = unsorted
    return out


def add_log_columns(table: pd.DataFrame, alternative: str) -> pd.DataFrame:
    """The table with `neg_log10_pvalue` and `neg_log10_pvalue_adj` (per group) after the p-values."""
    nlp = neg_log10_p(table["pvalue"].to_numpy(), table["z"].to_numpy(), alternative)
    adjusted = np.empty_like(nlp)
    for rows in table.groupby("group", observed=True, sort=False).indices.values():
        adjusted[rows] = neg_log10_bh(nlp[rows])
    with np.errstate(divide="ignore"):
        direct = -np.log10(table["pvalue_adj"].to_numpy())
    # Where the adjusted p-value is a normal double, it is taken as it is.
    adjusted = np.where(table["pvalue_adj"].to_numpy() >= np.finfo(np.float64).tiny, direct, adjusted)
    return insert_log_columns(table, nlp, adjusted)


def insert_log_columns(table: pd.DataFrame, nlp: F64, adjusted: F64) -> pd.DataFrame:
    at = table.columns.get_loc("pvalue_adj") + 1
    table.insert(at, "neg_log10_pvalue", nlp)
    table.insert(at + 1, "neg_log10_pvalue_adj", adjusted)
    return table


def add_bonferroni_log_columns(table: pd.DataFrame, alternative: str) -> pd.DataFrame:
    """As `add_log_columns`, for Bonferroni adjusted p-values: -log10 min(p m, 1), m per group."""
    nlp = neg_log10_p(table["pvalue"].to_numpy(), table["z"].to_numpy(), alternative)
    adjusted = np.empty_like(nlp)
    for rows in table.groupby("group", observed=True, sort=False).indices.values():
        tested = int(np.count_nonzero(~np.isnan(nlp[rows])))
        adjusted[rows] = np.maximum(nlp[rows] - math.log10(max(tested, 1)), 0.0)
    return insert_log_columns(table, nlp, adjusted)


def group_sizes(grouping: Grouping) -> dict[str, int]:
    """Cells of every tested group, by name."""
    return {grouping.names[code]: int(grouping.counts[code]) for code in grouping.tested}


def other_sizes(grouping: Grouping) -> dict[str, int]:
    """Cells every tested group is compared with (the reference, or all other cells), by name."""
    return {grouping.names[code]: grouping.n_other(code) for code in grouping.tested}


# ---------------------------------------------------------------------------------------------------
# Numbers and words


def plural(n: int, noun: str, plural_form: str | None = None) -> str:
    """'1 cell', '2 cells', '12,345 cells'."""
    return f"{n:,} {noun if n == 1 else (plural_form or noun + 's')}"


def format_p(p: float) -> str:
    """A p-value in a few characters; below 1e-308 (0 where it underflows) as '< 1e-308'."""
    if math.isnan(p):
        return "nan"
    if p < 1e-308:  # down to 0, where the normal tail underflows
        return "< 1e-308"
    if p >= 0.001:
        return f"{p:.3f}"
    return f"{p:.1e}".replace("e-0", "e-")


def format_percent(fraction: float) -> str:
    if math.isnan(fraction):
        return "nan"
    percent = 100.0 * fraction
    if 0 < percent < 1:
        return "<1%"
    return f"{percent:.0f}%"


def format_fc(log2fc: float, pct_group: float, pct_rest: float) -> str:
    """log2 fold change; where one side has no expressing cell it is the pseudocount's, shown as such."""
    if pct_group == 0 and pct_rest == 0:
        return "0.00"
    if pct_group == 0:
        return "-inf"
    if pct_rest == 0:
        return "+inf"
    return f"{log2fc:+.2f}"


def top_genes_text(
    table: pd.DataFrame,
    sizes: Mapping[str, int],
    others: Mapping[str, int],
    versus: str,
    n_top: int,
    planted: Mapping[str, Collection[str]] | None = None,
) -> str:
    """Per tested group, its `n_top` strongest genes as a compact table; `sizes` and `others` give the
    cells of each group and of what it is compared with."""
    lines = []
    header = ("gene", "log2FC", "z", "p", "p adj", "AUC", "in group", "in rest" if versus == "rest" else "in ref")
    for group, rows in table.groupby("group", observed=True, sort=False):
        group = str(group)
        other = "the rest" if versus == "rest" else repr(versus)
        lines.append(f"\n{group}: {plural(sizes[group], 'cell')} vs {other} ({plural(others[group], 'cell')})")
        marked = planted.get(group, ()) if planted else ()
        body = []
        for row in rows.head(n_top).itertuples(index=False):
            name = str(row.gene) + ("*" if row.gene in marked else "")
            body.append(
                (
                    name,
                    format_fc(row.log2fc, row.pct_group, row.pct_rest),
                    f"{row.z:.2f}",
                    format_p(row.pvalue),
                    format_p(row.pvalue_adj),
                    f"{row.auc:.3f}",
                    format_percent(row.pct_group),
                    format_percent(row.pct_rest),
                )
            )
        widths = [max(len(cells[i]) for cells in [header, *body]) for i in range(len(header))]
        for cells in [header, *body]:
            first = cells[0].ljust(widths[0])
            rest = "  ".join(cell.rjust(width) for cell, width in zip(cells[1:], widths[1:]))
            lines.append(f"  {first}  {rest}")
    return "\n".join(lines)


def write_table(table: pd.DataFrame, path: str) -> None:
    """The full table: .csv, .tsv or .parquet by the path's suffix; floats at full precision. Written
    under a temporary name and renamed when complete."""
    lower = path.lower()
    with written(path) as temporary:
        if lower.endswith(".parquet"):
            table.to_parquet(temporary, index=False)
        else:
            table.to_csv(temporary, sep="\t" if lower.endswith(".tsv") else ",", index=False)
