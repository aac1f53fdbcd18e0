"""Sphinx configuration of vesk's documentation site.

Build it with the package installed (the API reference imports it, the tutorial runs it):
    python3 -m pip install ".[docs]" && python3 -m sphinx -W -b html docs docs/_build/html
Everything builds offline: the tutorial's data ship with scanpy, and the inventories of the projects
the pages link to are files in _inv/ (below), not fetched.
"""

import sys
from importlib.metadata import version as installed_version
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "vesk"
author = "the vesk developers"
copyright = "2026, the vesk developers"
release = installed_version("vesk")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",  # the API index's table, linking the page of each function
    "sphinx.ext.intersphinx",  # links into the docs of Python, NumPy, SciPy, pandas, anndata, scanpy, Dask
    "numpydoc",  # the docstrings' sections (Parameters, Returns, ...)
    "myst_nb",  # Markdown pages, and the tutorial as a notebook executed at build time
    "command_help",  # _ext/: the command line's help, from its argparse parser
]

exclude_patterns = ["_build", "jupyter_execute", "**.ipynb_checkpoints", "_inv"]

# The API reference: numpydoc renders the sections; the signatures keep their type hints.
autodoc_member_order = "bysource"
# `name` in a docstring refers to a Python object where one of that name is documented (else it is code).
default_role = "py:obj"
maximum_signature_line_length = 80  # a longer signature is shown one parameter per line
numpydoc_show_class_members = False
numpydoc_xref_param_type = True  # the types of Returns sections link to their docs
numpydoc_xref_ignore = {"or", "of"}
autosummary_generate = False  # the pages in api/ are written by hand, one per function

# Links into other projects' docs. Each inventory is a local file, made by _inv/make_inventories.py
# from the list of objects these pages name, because the site must build without a network (the
# build machines have none, and a build should not depend on five other sites being up); the links
# still point at the projects' public pages. A reference to an object missing from the list renders as
# plain code: add it there and run the script.
INVENTORIES = Path(__file__).parent / "_inv"
intersphinx_mapping = {
    name: (url, str(INVENTORIES / f"{name}.inv"))
    for name, url in {
        "python": "https://docs.python.org/3/",
        "numpy": "https://numpy.org/doc/stable/",
        "scipy": "https://docs.scipy.org/doc/scipy/",
        "pandas": "https://pandas.pydata.org/docs/",
        "anndata": "https://anndata.readthedocs.io/en/stable/",
        "scanpy": "https://scanpy.readthedocs.io/en/stable/",
        "dask": "https://docs.dask.org/en/stable/",
        "distributed": "https://distributed.dask.org/en/stable/",
        "matplotlib": "https://matplotlib.org/stable/",
    }.items()
}

# The tutorial runs on every build, in a Jupyter kernel of the interpreter running Sphinx; a failing
# cell fails the build.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_execution_timeout = 600
nb_merge_streams = True

myst_heading_anchors = 3

html_theme = "furo"
html_title = f"vesk {release}"
html_static_path = ["_static"]
html_css_files = ["vesk.css"]  # tables and code that fit the page, down to a phone's width
html_js_files = ["vesk.js"]  # places where long names in tables may wrap


def literal_bars(app, what, name, obj, options, lines):
    """A docstring's |x| (an absolute value) is text, not a reStructuredText substitution: its bars are
    escaped, outside ``literals``, in vesk's own docstrings."""
    if not name.startswith("vesk"):
        return
    for i, line in enumerate(lines):
        parts = line.split("``")
        lines[i] = "``".join(part if k % 2 else part.replace("|", "\\|") for k, part in enumerate(parts))


def setup(app):
    app.connect("autodoc-process-docstring", literal_bars)
