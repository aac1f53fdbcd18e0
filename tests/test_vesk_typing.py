"""The vesk package is typed: it ships py.typed, and mypy --strict accepts its source."""

from pathlib import Path

import pytest
import vesk
from helpers import mypy

ROOT = Path(__file__).parents[1]


def test_installed_package_is_marked_typed():
    assert (Path(vesk.__file__).parent / "py.typed").is_file()


@pytest.mark.slow
def test_mypy_accepts_the_package(tmp_path):
    # The settings are pyproject.toml's [tool.mypy]: strict, libraries without types named there.
    mypy(tmp_path, "--config-file", str(ROOT / "pyproject.toml"), str(ROOT / "python" / "vesk"))
