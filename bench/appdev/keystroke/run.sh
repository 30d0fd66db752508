#!/usr/bin/env bash
# The dev loop against a cold reader measured in the same run (see README.md).
# Usage: bench/appdev/keystroke/run.sh BUILD_DIR [PYTHON]   (QV_KEYSTROKE_ROUNDS=N, default 15)
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [PYTHON]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
binary=$(cd "$1" && pwd)/quorvane
python=${2:-/usr/bin/python3}
if [[ ! -x $binary ]]; then
  echo "no quorvane binary in $1 (cmake --build $1 --target quorvane)" >&2
  exit 2
fi
# Each round is bounded by the driver; this bounds the whole run.
timeout --signal=TERM --kill-after=15 900 python3 "$here/driver.py" "$binary" "$python" "$repo"
