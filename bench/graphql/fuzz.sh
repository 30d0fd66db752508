#!/bin/sh
# Fuzzes the parser, printer and validator for a bounded time under AddressSanitizer and
# UndefinedBehaviorSanitizer. Usage: bench/graphql/fuzz.sh [seconds] [seed]
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/graphql-asan"
[ -f "$build/build.ninja" ] || cmake --preset asan -B "$build" >/dev/null
cmake --build "$build" --target graphql_fuzz_driver
exec "$build/bench/graphql/graphql_fuzz_driver" "$seconds" ${2:+"$2"}
