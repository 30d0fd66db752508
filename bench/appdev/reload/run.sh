#!/usr/bin/env bash
# Reload latency of `quorvane dev` on the counter example and on a generated 500-element app.
# Usage: bench/appdev/reload/run.sh BUILD_DIR      (QV_RELOAD_ROUNDS=N to change the 10 rounds)
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
binary=$(cd "$1" && pwd)/quorvane
if [[ ! -x $binary ]]; then
  echo "no quorvane binary in $1 (cmake --build $1 --target quorvane)" >&2
  exit 2
fi

# The app process gets only PATH and PYTHONUNBUFFERED, so the package must be in the interpreter's
# own environment: a throwaway venv with the repository's python/ installed (works offline).
work=$(mktemp -d -t qv-reload-venv-XXXXXX)
trap 'rm -rf "$work"' EXIT
python3 -m venv "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$repo/python" 2>/dev/null \
  || "$work/venv/bin/pip" install --quiet "$repo/python"

# Each round is bounded by the driver; this bounds the whole run.
timeout --signal=TERM --kill-after=15 600 \
  python3 "$here/driver.py" "$binary" "$work/venv/bin/python" "$repo"
