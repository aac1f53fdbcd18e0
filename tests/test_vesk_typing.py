"""The vesk package is typed: it ships py.typed, and mypy --strict accepts its source."""

import subprocess
import sys
from pathlib import Path

import pytest
import vesk

ROOT = Path(__file__).parents[1]


def test_installed_package_is_marked_typed():
    assert (Path(vesk.__file__).parent / "py.typed").is_file()


def test_mypy_accepts_the_package(tmp_path):
    pytest.importorskip("mypy")
    # The settings are pyproject.toml's [tool.mypy]: strict, libraries without types named there.
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--no-incremental",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(ROOT / "python" / "vesk"),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr
