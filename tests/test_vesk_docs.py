"""The examples in the public docstrings run and show what they claim."""

import doctest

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
