"""Marker-gene results as people read them: the tidy table with
-log10 p-values that stay finite where p underflows, compact top-gene tables, and numbers in words."""

from __future__ import annotations

import math
from collections.abc import Collection, Mapping

import numpy as np
import pandas as pd

from ._files import written
from ._groups import Grouping
from ._logp import neg_log10_adjusted, neg_log10_p


def add_log_columns(table: pd.DataFrame, alternative: str, corr_method: str = "benjamini-hochberg") -> pd.DataFrame:
    """The table with `neg_log10_pvalue` and `neg_log10_pvalue_adj` (per group) after the p-values (the
    tables of the package's runs have them already)."""
    if "neg_log10_pvalue" in table:
        return table
    nlp = neg_log10_p(table["pvalue"].to_numpy(), table["z"].to_numpy(), alternative)
    adjusted = table["pvalue_adj"].to_numpy()
    neg_log10_adj = np.empty_like(nlp)
    for rows in table.groupby("group", observed=True, sort=False).indices.values():
        neg_log10_adj[rows] = neg_log10_adjusted(adjusted[rows], nlp[rows], corr_method)
    at = table.columns.get_loc("pvalue_adj") + 1
    table.insert(at, "neg_log10_pvalue", nlp)
    table.insert(at + 1, "neg_log10_pvalue_adj", neg_log10_adj)
    return table


def add_bonferroni_log_columns(table: pd.DataFrame, alternative: str) -> pd.DataFrame:
    return add_log_columns(table, alternative, "bonferroni")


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
