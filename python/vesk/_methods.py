"""The test methods, one dimension of a run: what each one reads and how its results are named.

The Wilcoxon rank-sum test ranks each gene's values (the engine's chunk tests give its scores and
p-values); the t-tests read the group statistics alone (the engine's group sums, sums of squares and
nonzero counts) and `_ttest` turns them into scores and p-values once every gene's are in. Fold changes,
means and fractions of expressing cells come from the same group statistics for every method.
"""

from __future__ import annotations

from dataclasses import dataclass, replace

from ._groups import Grouping
from ._options import TestOptions
from ._run import Outcome
from ._ttest import t_test
from ._words import MethodName


@dataclass(frozen=True)
class Method:
    name: MethodName
    ranks: bool  # runs the rank-sum chunk tests; else the group statistics alone
    title: str  # what the log calls a run's tests
    columns: tuple[str, ...]  # the tidy table's columns of the test itself, the score last


METHODS: dict[str, Method] = {
    "wilcoxon": Method("wilcoxon", True, "Wilcoxon rank-sum tests", ("U", "auc", "z")),
    "t-test": Method("t-test", False, "Welch's t-tests", ("t",)),
    "t-test_overestim_var": Method("t-test_overestim_var", False, "t-tests with overestimated variance", ("t",)),
}


def scored(outcome: Outcome, grouping: Grouping, test: TestOptions) -> Outcome:
    """The outcome with its scores and p-values: the chunk tests' for a ranking method, else computed
    from the group statistics."""
    if METHODS[outcome.method].ranks:
        return outcome
    assert outcome.stats is not None
    z, pvals, neg_log10 = t_test(
        outcome.stats,
        grouping,
        overestimate_var=outcome.method == "t-test_overestim_var",
        alternative=test.alternative,
    )
    return replace(outcome, z=z, pvals=pvals, neg_log10_p=neg_log10)
