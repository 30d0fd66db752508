#!/bin/sh
# Runs the engine and the reference implementation on the same workload, one after the other
# on this machine, and prints how many times faster the engine is (cached and uncached).
# Usage: bench/graphql/run_bench.sh BUILD_DIR [seconds-per-case]
set -eu
build=${1:?build directory}
seconds=${2:-2}
here=$(cd "$(dirname "$0")" && pwd)
ours=$("$build/bench/graphql/graphql_bench" "$seconds")
theirs=$(node "$here/reference_bench.mjs" "$seconds")
echo "engine:    $ours"
echo "reference: $theirs"
node -e '
const a = JSON.parse(process.argv[1]), b = JSON.parse(process.argv[2]);
console.log(`cached:   ${(a.cached / b.cached).toFixed(1)}x the reference (goal 10x)`);
console.log(`uncached: ${(a.uncached / b.uncached).toFixed(1)}x the reference (goal 5x)`);
' "$ours" "$theirs"
