#!/usr/bin/env bash
# Runs the Python module's benchmark against the build directory given as $1
# (the module in $1/python) with the system's Python; ROUNDS and COLD_ROUNDS
# as the script's docstring says.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
PYTHONPATH="$build/python" /usr/bin/python3 "$here/bench_python.py" "${ROUNDS:-25}" "${COLD_ROUNDS:-5}"
