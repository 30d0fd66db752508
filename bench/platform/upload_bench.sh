#!/bin/sh
# Upload throughput of the platform client against curl sending the same multipart request to
# the same fake platform in the same run, plus the client's peak resident memory.
#
#   bench/platform/upload_bench.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
#
# Goals: client/curl throughput ratio >= 0.9, client peak RSS < 50 MB. The test file is made
# under /tmp and removed afterwards.
set -eu
build=${1:?usage: upload_bench.sh BUILD_DIR [SIZE_MIB] [ROUNDS]}
size_mib=${2:-1024}
rounds=${3:-3}
file=$(mktemp /tmp/qv-upload-bench.XXXXXX)
out=$(mktemp /tmp/qv-upload-bench-out.XXXXXX)
platform_pid=
cleanup() {
  [ -n "$platform_pid" ] && kill "$platform_pid" 2>/dev/null || true
  rm -f "$file" "$out"
}
trap cleanup EXIT INT TERM

head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"
"$build/tools/fake_platform/fake_platform" > "$out" &
platform_pid=$!
while [ ! -s "$out" ]; do sleep 0.1; done
port=$(head -n1 "$out")
endpoint="http://127.0.0.1:$port/query"
app=$(curl -s -d '{"name":"bench"}' "http://127.0.0.1:$port/control/tool" | sed 's/.*"id":"\([^"]*\)".*/\1/')

query='\n\t\tmutation BuildPush($file: Upload!, $appID: ID!) {\n\t\t\tbuildPush(file: $file, id: $appID) {\n\t\t\t\tbuildId\n\t\t\t}\n\t\t}\n\t'
now() { date +%s.%N; }
best_curl=999999
best_client=999999
client_rss=0
for round in $(seq "$rounds"); do
  start=$(now)
  /usr/bin/time -f %M -o "$out.rss" curl -s -o /dev/null -H 'Expect:' -H 'Accept: application/json' \
    -F "operations={\"query\":\"$query\",\"variables\":{\"appID\":\"$app\",\"file\":null}};type=application/json" \
    -F 'map={"file":["variables.file"]};type=application/json' \
    -F "file=@$file;type=application/zip;filename=app.zip" "$endpoint"
  t=$(echo "$(now) - $start" | bc)
  curl_rss=$(cat "$out.rss")
  best_curl=$(echo "if ($t < $best_curl) $t else $best_curl" | bc)
  result=$("$build/bench/platform/upload_bench" "$file" "$endpoint" "$app")
  t=$(echo "$result" | sed 's/seconds=\([^ ]*\).*/\1/')
  client_rss=$(echo "$result" | sed 's/.*peak_rss_kib=//')
  best_client=$(echo "if ($t < $best_client) $t else $best_client" | bc)
  echo "round $round: curl ${best_curl}s best so far, client $result"
done
rm -f "$out.rss"
bytes=$((size_mib * 1024 * 1024))
received=$(curl -s "http://127.0.0.1:$port/control/state" | grep -o "\"size\":$bytes" | wc -l)
echo "uploads received whole: $received of $((rounds * 2))"
echo "size_mib=$size_mib curl_best_s=$best_curl client_best_s=$best_client"
echo "throughput ratio client/curl = $(echo "scale=3; $best_curl / $best_client" | bc) (goal >= 0.9)"
echo "client peak RSS = $((client_rss / 1024)) MiB (goal < 50), curl peak RSS = $((curl_rss / 1024)) MiB"
