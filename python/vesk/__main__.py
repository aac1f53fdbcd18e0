"""`python -m vesk`: the `vesk` command line."""

from .cli import run

run()
