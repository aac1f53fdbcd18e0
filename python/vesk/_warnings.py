"""The warning category of input problems that vesk fixes or works around, and how it is raised."""

from __future__ import annotations

import os
import warnings

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class VeskInputWarning(UserWarning):
    """Input that vesk tests only after a fix (or that may give misleading fold changes).

    Every function that raises it has a ``warn`` keyword that silences it; the fix happens either way.
    """


def warn_input(message: str) -> None:
    """Warns with the caller's line outside this package as the place of the warning."""
    warnings.warn(message, VeskInputWarning, skip_file_prefixes=(_PACKAGE_DIR,))
