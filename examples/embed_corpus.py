"""The corpus command, `corvanet embed MODEL_DIR CORPUS OUT_DIR ...` (see --help)."""
import sys

from corvanet.cli import main

if __name__ == "__main__":  # worker processes import this file again
    sys.exit(main(["embed", *sys.argv[1:]]))
