#!/usr/bin/env bash
# bench.sh [ARGS...]: installs the module from this checkout into the test
# environment of the Python that find-python.sh picks (PYTHON=... to choose)
# and runs bench/bench.py with ARGS there (--quick, --only S1,S3, --json PATH).
set -eu
cd "$(dirname "$0")/.."
py=$(scripts/find-python.sh)
venv=$(scripts/venv.sh "$py" test)
echo "==> installing the module into $venv" >&2
"$venv/bin/python" -m pip install --no-build-isolation -q . >&2
exec "$venv/bin/python" bench/bench.py "$@"
