"""Sphinx configuration of vesk's documentation site.

Build it with the package installed (the API reference imports it, the tutorial runs it):
    python3 -m pip install ".[docs]" && python3 -m sphinx -W -b html docs docs/_build/html
Everything builds offline: the tutorial's data ship with scanpy, and no inventory is fetched.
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
    "numpydoc",  # the docstrings' sections (Parameters, Returns, ...)
    "myst_nb",  # Markdown pages, and the tutorial as a notebook executed at build time
    "command_help",  # _ext/: the command line's help, from its argparse parser
]

exclude_patterns = ["_build", "jupyter_execute", "**.ipynb_checkpoints"]

# The API reference: numpydoc renders the sections; the signatures keep their type hints.
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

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
