"""`python -m corvanet embed ...`: the same as the `corvanet` command."""

import sys

from .cli import main

sys.exit(main())
