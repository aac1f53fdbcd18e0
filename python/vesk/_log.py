"""One line per run in the log its user reads: scanpy's, at scanpy's verbosity (`sc.settings.verbosity`
"info" or above shows it), when scanpy is in use; otherwise Python's logging, as the logger "vesk"."""

from __future__ import annotations

import logging
import sys

LOGGER = logging.getLogger("vesk")


def log_run(text: str) -> None:
    scanpy_logging = getattr(sys.modules.get("scanpy"), "logging", None)
    info = getattr(scanpy_logging, "info", None)
    if callable(info):
        info(f"vesk: {text}")
    else:
        LOGGER.info(text)
