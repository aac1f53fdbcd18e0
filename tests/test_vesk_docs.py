"""The examples in the public docstrings run and show what they claim."""

import doctest
import inspect

import numpy as np
import pytest
import vesk


@pytest.mark.parametrize("function", [vesk.wilcoxon, vesk.benjamini_hochberg], ids=lambda f: f.__name__)
def test_docstring_example(function):
    finder, runner = doctest.DocTestFinder(), doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for test in finder.find(function, globs={"np": np, "vesk": vesk}):
        runner.run(test)
    results = runner.summarize(verbose=False)
    assert results.attempted > 0 and results.failed == 0


def defaults(function):
    return {name: p.default for name, p in inspect.signature(function).parameters.items()}


def test_keywords_are_documented_once_and_agree_across_functions():
    """Every keyword's text lives in one table; both functions' Parameters sections are written from
    it; the run's settings take exactly rank_genes_groups' keywords; the keywords both functions take
    have the same defaults but where one documents its own."""
    from vesk._keywords import DOCS, OWN_DOCS
    from vesk._pipeline import Settings

    functions = {"rank_genes_groups": vesk.rank_genes_groups, "wilcoxon": vesk.wilcoxon}
    used = {name for function in functions.values() for name in defaults(function)}
    assert used == set(DOCS)
    for (function, name), text in OWN_DOCS.items():
        assert name in defaults(functions[function]) and text != DOCS[name]
    for name, function in functions.items():
        doc = function.__doc__
        assert "{parameters}" not in doc
        for keyword in defaults(function):  # each once, in the signature's order
            assert doc.count(f"\n    {keyword}\n") == 1, (name, keyword)
    settings = defaults(Settings.checked)
    assert set(settings) == set(defaults(vesk.rank_genes_groups)) - {"adata", "copy"}
    ranking, testing = defaults(vesk.rank_genes_groups), defaults(vesk.wilcoxon)
    for keyword in set(ranking) & set(testing):
        if ("wilcoxon", keyword) not in OWN_DOCS:
            assert ranking[keyword] == testing[keyword], keyword
