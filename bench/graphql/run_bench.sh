#!/bin/sh
# Runs the engine and both Node peers (graphql-js `execute`, and graphql-jit with its compiled
# query and serializer) on the same workload, one after the other on this machine, and prints
# how many times faster the engine is. Rates are per second of CPU the process used, so that a
# busy shared machine slows every side alike. Then prints what the worst documents within the
# engine's limits cost to prepare, in milliseconds of CPU.
# Usage: bench/graphql/run_bench.sh BUILD_DIR [seconds-per-case]
set -eu
build=${1:?build directory}
seconds=${2:-2}
here=$(cd "$(dirname "$0")" && pwd)
ours=$("$build/bench/graphql/graphql_bench" "$seconds")
theirs=$(node "$here/reference_bench.mjs" "$seconds")
node -e '
const a = JSON.parse(process.argv[1]), b = JSON.parse(process.argv[2]);
const n = (x) => Math.round(x).toLocaleString("en");
console.log(`ops per CPU-second   cached      uncached`);
console.log(`engine              ${n(a.cached).padStart(8)}  ${n(a.uncached).padStart(12)}   (response ${a.response_bytes} bytes)`);
console.log(`graphql-js          ${n(b.reference.cached).padStart(8)}  ${n(b.reference.uncached).padStart(12)}`);
console.log(`graphql-jit         ${n(b.jit.cached).padStart(8)}  ${n(b.jit.uncached).padStart(12)}`);
const r = (x, y) => (x / y).toFixed(1) + "x";
console.log(`cached:   ${r(a.cached, b.jit.cached)} graphql-jit (goal 3x), ${r(a.cached, b.reference.cached)} graphql-js`);
console.log(`uncached: ${r(a.uncached, b.jit.cached)} graphql-jit cached (goal 1x), ${r(a.uncached, b.reference.uncached)} graphql-js uncached`);
console.log(`\nprepare (parse + validate + plan), ms of CPU, best of 5:`);
for (const [k, v] of Object.entries(a.limits)) console.log(`  ${v.toFixed(2).padStart(8)}  ${k}`);
const c = a["cache of 30 unique documents at the size limit"];
console.log(`cache of 30 unique documents at the size limit: ${c.entries} kept, ${c.charged_mib} MiB charged, resident +${c.resident_growth_mib} MiB`);
' "$ours" "$theirs"
