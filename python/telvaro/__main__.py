"""Command line of telvaro: ``telvaro COMMAND`` or ``python -m telvaro COMMAND``."""

import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
