"""The examples in the public docstrings run and show what they claim."""

import doctest
import importlib
import importlib.util
import inspect
import re
import zlib
from pathlib import Path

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
        doc = inspect.cleandoc(function.__doc__)  # as indented before Python 3.13 or not
        assert "{parameters}" not in doc
        for keyword in defaults(function):  # each once
            assert doc.count(f"\n{keyword}\n") == 1, (name, keyword)
    settings = defaults(Settings.checked)
    assert set(settings) == set(defaults(vesk.rank_genes_groups)) - {"adata", "copy"}
    ranking, testing = defaults(vesk.rank_genes_groups), defaults(vesk.wilcoxon)
    for keyword in set(ranking) & set(testing):
        if ("wilcoxon", keyword) not in OWN_DOCS:
            assert ranking[keyword] == testing[keyword], keyword


DOCS = Path(__file__).resolve().parents[1] / "docs"
FIGURES = ["volcano", "dotplot", "write_figures"]  # vesk.figures' public functions
PUBLIC = [f"vesk.{name}" for name in vesk.__all__] + [f"vesk.figures.{name}" for name in FIGURES]


@pytest.mark.parametrize("name", PUBLIC)
def test_every_public_function_has_its_page_in_the_api_index(name):
    """docs/api/NAME.md documents the object under its title; the API index lists the page in its
    toctree and the object in a summary table."""
    pytest.importorskip("matplotlib")
    module, _, attribute = name.rpartition(".")
    obj = getattr(importlib.import_module(module), attribute)
    page = (DOCS / "api" / f"{name}.md").read_text()
    assert page.startswith(f"# {name}\n")
    directive = "autoclass" if inspect.isclass(obj) else "autofunction"
    assert f".. {directive}:: {name}\n" in page
    index = (DOCS / "api" / "index.md").read_text()
    toctree = index[index.index("{toctree}") :]
    assert f"\n{name}\n" in toctree
    assert f"\n   {attribute}\n" in index  # in an autosummary table under its module


def test_api_pages_are_those_of_public_functions():
    pages = {path.stem for path in (DOCS / "api").glob("*.md")} - {"index"}
    assert pages == set(PUBLIC)


def inventory_names(path):
    """The object names in a Sphinx inventory file (version 2)."""
    lines = path.read_bytes().split(b"\n", 4)
    assert lines[0] == b"# Sphinx inventory version 2"
    return {line.split(" ", 1)[0] for line in zlib.decompress(lines[4]).decode().splitlines()}


def inventory_script():
    spec = importlib.util.spec_from_file_location("make_inventories", DOCS / "_inv" / "make_inventories.py")
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    return script


@pytest.mark.parametrize("project", sorted(inventory_script().OBJECTS))
def test_inventory_files_are_those_the_script_writes(project):
    """The committed inventories are up to date with the script's list (run it after editing the list)."""
    script = inventory_script()
    assert (DOCS / "_inv" / f"{project}.inv").read_bytes() == script.inventory(*script.OBJECTS[project])


def test_every_reference_into_another_projects_docs_is_in_an_inventory():
    """A reference to an object of another project that is missing from docs/_inv/ renders as plain
    code, without a warning: every one the pages make must be listed there."""
    known = set().union(*(inventory_names(path) for path in (DOCS / "_inv").glob("*.inv")))
    role = re.compile(r"\{(?:py:)?(?:func|class|meth|mod|obj|attr|exc|data)\}`([^`]+)`")
    missing = []
    for page in DOCS.rglob("*.md"):
        for target in role.findall(page.read_text()):
            target = target.rsplit("<", 1)[-1].rstrip(">").lstrip("~").removesuffix("()")
            if not target.startswith("vesk") and target not in known:
                missing.append(f"{page.relative_to(DOCS)}: {target}")
    assert not missing
