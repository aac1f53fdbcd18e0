"""Cell labels to the group container of the chunk tests, with every check on groups and labels."""

from __future__ import annotations

import re
from collections import Counter
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from ._warnings import warn_input
from ._words import API_WORDS, Words


class GroupContainer(NamedTuple):
    """The partition of the rows into groups, in the form the chunk tests read."""

    encoded_groups: NDArray[np.uintp]  # group code of every row
    counts: NDArray[np.uintp]  # rows per group
    indices: NDArray[np.uintp]  # the rows of group 0, then of group 1, ...
    indptr: NDArray[np.uintp]  # group g's rows are indices[indptr[g]:indptr[g + 1]]
    encoded_ref_group: int  # the reference group's code, or -1 for one-vs-rest


@dataclass(frozen=True)
class Grouping:
    """The groups of a run.

    Codes 0 .. len(names) - 1 are the selected groups, in the order results list them. Cells in no
    selected group share one further code (the remainder) when there are any: in one-vs-rest they
    belong to every group's rest, as in scanpy; in one-vs-reference they take part in no test.
    """

    container: GroupContainer
    names: list[str]
    tested: list[int]  # codes with results: the selected groups but the reference
    reference: int  # code of the reference group, or -1 for one-vs-rest
    keep: NDArray[np.bool_] | None  # rows that take part (None: all); unlabelled rows are left out
    counts: NDArray[np.int64]  # rows per code, remainder included

    @property
    def n_cells(self) -> int:
        return int(self.counts.sum())

    @property
    def n_codes(self) -> int:
        return len(self.counts)

    def n_other(self, code: int) -> int:
        """Cells a group is compared with: the reference group, or every other cell."""
        if self.reference >= 0:
            return int(self.counts[self.reference])
        return self.n_cells - int(self.counts[code])


def natural_key(text: str) -> tuple[tuple[int, int | str], ...]:
    """Sort key that orders runs of decimal digits by value ("c2" before "c10"), as scanpy orders new
    categories. Other digit-like characters (superscripts, circled numbers) sort as text."""
    parts = re.split(r"(\d+)", text)  # odd places hold the digit runs, which int() reads
    return tuple((0, int(part)) if i % 2 else (1, part) for i, part in enumerate(parts) if part)


def as_categorical(values: Any) -> pd.Categorical:
    """Labels as a Categorical: categories kept in their order if they have one, otherwise sorted
    (strings in natural order). None and NaN become missing labels."""
    if isinstance(values, pd.Series):
        values = values.array
    if isinstance(values, pd.Categorical):
        return values
    labels = pd.Categorical(values)
    categories = list(labels.categories)
    if all(isinstance(c, str) for c in categories):
        labels = labels.reorder_categories(sorted(categories, key=natural_key))
    return labels


def quoted(names: Iterable[object], limit: int = 12) -> str:
    """The names, quoted, at most `limit` of them, each cut to 60 characters."""
    texts = []
    for n, name in enumerate(names):
        if n < limit:
            text = str(name)
            texts.append(repr(text if len(text) <= 60 else text[:57] + "..."))
        else:
            texts.append("")
    shown = ", ".join(texts[:limit])
    return shown + (f", ... ({len(texts):,} in all)" if len(texts) > limit else "")


def selected_codes(groups: object, position: dict[str, int], names: list[str], what: str, words: Words) -> list[int]:
    """Category codes of the `groups` asked for (None or "all": every category), in their order."""
    if groups is None or (isinstance(groups, str) and groups == "all"):
        return list(range(len(names)))
    if isinstance(groups, str):
        raise ValueError(
            f"groups must be 'all' or a list of group names, not the string {groups!r}; "
            f"for one group pass groups=[{groups!r}]"
        )
    if not isinstance(groups, Iterable):
        raise TypeError(f"groups must be 'all' or a list of group names, not {groups!r}")
    wanted = [str(group) for group in groups]
    if not wanted:
        raise ValueError(f"{words.groups} names no group; name at least one group of {what}, or test them all")
    unknown = [group for group in wanted if group not in position]
    if unknown:
        raise ValueError(f"{words.groups}: {quoted(unknown)} not found in {what}; its groups are {quoted(names)}")
    repeated = [group for group, n in Counter(wanted).items() if n > 1]
    if repeated:
        raise ValueError(f"{words.groups} lists {quoted(repeated)} more than once; name each group once")
    return [position[group] for group in wanted]


def encode_groups(
    labels: pd.Categorical,
    *,
    groups: Sequence[Any] | str | None,
    reference: Any | None,
    what: str,
    warn: bool,
    words: Words = API_WORDS,
) -> Grouping:
    """The grouping of `labels` (one per cell) for testing the `groups` (None: every category) each
    against the group `reference`, or against all other cells when `reference` is None.

    `what` names the labels in messages (e.g. "adata.obs['cell_type']"), `words` the settings. Every
    check is linear in the number of labels and groups.
    """
    if labels.size == 0:
        raise ValueError(f"there are no cells to test: {what} is empty")
    names = [str(category) for category in labels.categories]
    position = {name: code for code, name in enumerate(names)}
    if len(position) < len(names):
        alike = [name for name, n in Counter(names).items() if n > 1]
        raise ValueError(
            f"different labels in {what} read alike as text ({quoted(alike)}, e.g. the number 1 and the text "
            f"'1'); give them distinct names, or convert the labels to text first"
        )
    selected = selected_codes(groups, position, names, what, words)

    ref_category = -1
    if reference is not None:
        if str(reference) not in position:
            raise ValueError(
                f"reference {str(reference)!r} is not a group of {what}; its groups are "
                f"{quoted(names)} ({words.rest} tests every group against all other cells)"
            )
        ref_category = position[str(reference)]
        if ref_category not in selected:
            selected.append(ref_category)

    codes = np.asarray(labels.codes, dtype=np.int64)
    missing = codes < 0
    n_missing = int(missing.sum())
    if n_missing == codes.size:
        raise ValueError(f"every cell's label in {what} is missing (NaN/None): there is nothing to group")

    k = len(selected)
    category_counts = np.bincount(codes[~missing], minlength=len(names))
    too_small = [(names[c], int(category_counts[c])) for c in selected if category_counts[c] < 2]
    if too_small:
        listed = ", ".join(f"{name!r} ({n} cell{'s' if n != 1 else ''})" for name, n in too_small[:12])
        if len(too_small) > 12:
            listed += f", ... ({len(too_small):,} groups in all)"
        numbers = f"; {what} holds numbers: group by a column of labels" if numeric(labels) else ""
        raise ValueError(
            f"a group needs at least 2 cells to be tested; in {what} these have fewer: {listed}{numbers}. "
            f"Leave them out ({words.groups} naming the others, or remove unused categories) or "
            f"merge them into other groups"
        )
    empty_name = [c for c in selected if names[c] == ""]
    if empty_name:
        raise ValueError(
            f"{what} has a group named '' (the empty text), which the results cannot hold as a name; "
            f"rename it (e.g. to 'unnamed') or leave it out with {words.groups}"
        )

    # Category code -> group code: selected groups 0..k-1 in their order, every other category k.
    lookup = np.full(len(names), k, dtype=np.int64)
    lookup[selected] = np.arange(k)
    one_vs_rest = reference is None
    keep: NDArray[np.bool_] | None = None
    if one_vs_rest and n_missing:
        keep = ~missing
        codes = lookup[codes[keep]]
    else:
        codes = np.where(missing, k, lookup[np.maximum(codes, 0)])
    counts = np.bincount(codes, minlength=k).astype(np.int64)

    reference_code = selected.index(ref_category) if ref_category >= 0 else -1
    tested = [g for g in range(k) if g != reference_code]
    if not tested:
        raise ValueError(
            f"nothing to test: the only group selected is the reference {str(reference)!r}; "
            f"name other groups in {words.groups}"
        )
    if one_vs_rest:
        n_cells = int(counts.sum())
        crowded = [names[selected[g]] for g in tested if n_cells - counts[g] < 2]
        if crowded:
            raise ValueError(
                f"a group needs at least 2 cells outside it to be tested against the rest; "
                f"{quoted(crowded)} leaves fewer among the {n_cells:,} labelled cells in {what}. "
                f"Label more cells with other groups"
            )

    if n_missing and warn:  # after the errors: a call that fails does not warn first
        warn_input(
            f"{n_missing:,} of {labels.size:,} cells have no label in {what} (NaN/None); they are left "
            f"out of the tests. Label them, or pass only labelled cells, to silence this"
        )
    # NumPy's stable sort of 16-bit keys is a radix sort: several times faster than on int64 codes.
    order = np.argsort(codes.astype(np.uint16) if k < 1 << 16 else codes, kind="stable")
    container = GroupContainer(
        encoded_groups=codes.astype(np.uintp),
        counts=counts.astype(np.uintp),
        indices=order.astype(np.uintp),
        indptr=np.concatenate([[0], np.cumsum(counts)]).astype(np.uintp),
        encoded_ref_group=reference_code,
    )
    return Grouping(
        container=container,
        names=[names[c] for c in selected],
        tested=tested,
        reference=reference_code,
        keep=keep,
        counts=counts,
    )


def numeric(labels: pd.Categorical) -> bool:
    """Whether the labels are numbers (a column of measurements rather than of groups)."""
    return len(labels.categories) > 0 and pd.api.types.is_numeric_dtype(labels.categories.dtype)
