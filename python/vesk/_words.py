"""The names of the settings, as the Python functions and the command line spell them. Imports nothing
heavy: the command line's help is built from it."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal, get_args

Alternative = Literal["two-sided", "greater", "less"]
ALTERNATIVES: tuple[str, ...] = get_args(Alternative)
CorrMethod = Literal["benjamini-hochberg", "bonferroni"]
CORR_METHODS: tuple[str, ...] = get_args(CorrMethod)
# scanpy's names of the tests vesk runs; its default (method=None) is the t-test.
MethodName = Literal["wilcoxon", "t-test", "t-test_overestim_var"]
METHODS: tuple[str, ...] = get_args(MethodName)
DEFAULT_METHOD: MethodName = "t-test"


@dataclass(frozen=True)
class Words:
    """How messages name the settings a user can change: the keyword arguments of the Python functions,
    or the options of the command line. Every message that suggests a setting takes its name from here."""

    groups: str = "groups=[...]"
    rest: str = "reference='rest'"  # what asks for one-vs-rest tests
    use_raw: str = "use_raw=True"
    no_raw: str = "use_raw=False"
    layer: str = "layer={!r}"  # formatted with the layer's name
    not_log1p: str = "is_log1p=False"
    allow_negative: str = "allow_negative=True"
    silence: str = " (warn=False silences this)"  # appended to every warning

    def of_layer(self, name: str) -> str:
        return self.layer.format(name)


API_WORDS = Words()
WILCOXON_WORDS = Words(rest="reference=None")
