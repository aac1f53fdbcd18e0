"""`python -m vesk`: the `vesk` command line."""

import sys

from .cli import main

sys.exit(main())
