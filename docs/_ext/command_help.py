"""The `command-help` directive: the text that `vesk --help` (no argument) or `vesk COMMAND --help`
prints, taken from the command line's own parser, as a literal block."""

from __future__ import annotations

import argparse
import os
from typing import Any

from docutils import nodes
from sphinx.util.docutils import SphinxDirective

WIDTH = 100  # columns of the help text, whatever the terminal that builds the site


def command_parser(parser: argparse.ArgumentParser, command: str | None) -> argparse.ArgumentParser:
    if command is None:
        return parser
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction) and command in action.choices:
            return action.choices[command]
    raise ValueError(f"the command line has no command {command!r}")


class CommandHelp(SphinxDirective):
    optional_arguments = 1

    def run(self) -> list[nodes.Node]:
        from vesk.cli import build_parser

        columns = os.environ.get("COLUMNS")
        os.environ["COLUMNS"] = str(WIDTH)  # argparse wraps its help at the terminal's width
        try:
            text = command_parser(build_parser(), self.arguments[0] if self.arguments else None).format_help()
        finally:
            if columns is None:
                del os.environ["COLUMNS"]
            else:
                os.environ["COLUMNS"] = columns
        block = nodes.literal_block(text, text)
        block["language"] = "text"
        return [block]


def setup(app: Any) -> dict[str, Any]:
    app.add_directive("command-help", CommandHelp)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
