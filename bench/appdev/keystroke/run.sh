#!/usr/bin/env bash
# The dev loop against a cold reader measured in the same run (see README.md).
# Usage: bench/appdev/keystroke/run.sh BUILD_DIR [PYTHON [OTHER_BUILD_DIR]]
#   (QV_KEYSTROKE_ROUNDS=N, default 15; OTHER_BUILD_DIR's binary is started beside each cold start)
set -euo pipefail

if [[ $# -lt 1 || $# -gt 3 ]]; then
  echo "usage: $0 BUILD_DIR [PYTHON [OTHER_BUILD_DIR]]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
binary=$(cd "$1" && pwd)/quorvane
python=${2:-/usr/bin/python3}
other=()
if [[ $# -eq 3 ]]; then
  other=("$(cd "$3" && pwd)/quorvane")
fi
for b in "$binary" "${other[@]}"; do
  if [[ ! -x $b ]]; then
    echo "no quorvane binary at $b (cmake --build DIR --target quorvane)" >&2
    exit 2
  fi
done
# Each round is bounded by the driver; this bounds the whole run.
timeout --signal=TERM --kill-after=15 900 python3 "$here/driver.py" "$binary" "$python" "$repo" \
  "${other[@]}"
