"""The installed package's version, as its metadata gives it."""

from __future__ import annotations

from functools import cache


@cache
def package_version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("vesk")
    except PackageNotFoundError:  # run from a source tree that is not installed
        return "unknown"
