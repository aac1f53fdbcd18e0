"""The package's error for data it cannot test, and the one place where an abort of the engine becomes it.

The engine checks every pointer and index where it reads one, and aborts with
`vesk_backend.PanicException` (a `BaseException`, which `except Exception` does not catch) on data that
breaks its rules: a damaged file, or a matrix that another thread changed while it was tested. No user
should meet that exception: the package turns it into `VeskInputError`, a `ValueError` with one line
that names the matrix.
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

import vesk_backend


class VeskInputError(ValueError):
    """Data that cannot be tested as it is: a damaged file (its pointers, indices or shape out of order),
    or a matrix changed while vesk read it. The message names the matrix (and its file) and the fault."""


def one_line(text: object) -> str:
    return " ".join(str(text).split())


@contextmanager
def engine_refusals(what: str) -> Iterator[None]:
    """Turns an abort of the engine inside the block into `VeskInputError` about the matrix `what`."""
    try:
        yield
    except vesk_backend.PanicException as abort:
        raise VeskInputError(
            f"{what} cannot be tested: {one_line(abort) or 'its arrays are inconsistent'} (is the file damaged, "
            f"or was the matrix changed while it was tested?)"
        ) from None
