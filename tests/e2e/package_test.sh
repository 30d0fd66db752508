#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR
#
# The install as a user meets it: `cmake --install` into a folder, then `cpack -G DEB`, the
# package unpacked with `dpkg-deb -x` into a temporary root, and its program, manual pages and
# shell completions used from there. Ends with status 1 at the first failed check.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-package.XXXXXX")
dev_pid=""
cleanup() {
  if [ -n "$dev_pid" ]; then kill -KILL "$dev_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  "$@" || fail "$what"
}
has() {  # has TEXT NEEDLE
  [[ "$1" == *"$2"* ]]
}

# --- cmake --install ---------------------------------------------------------------------------
cmake --install "$build" --prefix "$tmp/local" >"$tmp/install.log"
for file in bin/quorvane share/man/man1/quorvane.1.gz share/man/man1/quorvane-dev.1.gz \
            share/man/man1/quorvane-organization-list.1.gz \
            share/bash-completion/completions/quorvane share/zsh/site-functions/_quorvane \
            share/fish/vendor_completions.d/quorvane.fish; do
  check "cmake --install places $file" test -s "$tmp/local/$file"
done

# --- cpack -G DEB, unpacked ----------------------------------------------------------------------
(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/package" >"$tmp/cpack.log") ||
  { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB"; }
debs=("$tmp"/package/*.deb)
check "one package" test ${#debs[@]} -eq 1
deb=${debs[0]}
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libcurl4 libsecret-1-0 zlib1g libssl3; do
  check "Depends names $library (from the linked libraries): $depends" has "$depends" "$library"
done
check "Package is quorvane" test "$(dpkg-deb -f "$deb" Package)" = quorvane
# A minimal system has no completion at all without bash-completion, which loads the script.
recommends=$(dpkg-deb -f "$deb" Recommends)
check "Recommends names bash-completion: $recommends" has "$recommends" "bash-completion"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
quorvane="$root/usr/bin/quorvane"
for file in share/man/man1/quorvane.1.gz share/bash-completion/completions/quorvane \
            share/zsh/vendor-completions/_quorvane share/fish/vendor_completions.d/quorvane.fish; do
  check "the package holds /usr/$file" test -s "$root/usr/$file"
done
check "nothing outside /usr" test "$(ls "$root")" = usr

version=$("$quorvane" --version)
check "--version: $version" test "$version" = "quorvane version $(dpkg-deb -f "$deb" Version)"
help=$("$quorvane" help)
check "help lists the commands" has "$help" "organization"
check "help lists the commands" has "$help" "Available Commands:"

# --- manual pages: one per command, rendered without warnings ---------------------------------
pages=$(cd "$root/usr/share/man/man1" && ls)
for command in init push log delete login logout dev publish unpublish list report organization \
               organization-create organization-list; do
  check "a manual page for $command" has "$pages" "quorvane-$command.1.gz"
done
for page in "$root"/usr/share/man/man1/*.gz; do
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
  check "$(basename "$page") renders without warnings: $warnings" test -z "$warnings"
done
dev_page=$(zcat "$root/usr/share/man/man1/quorvane-dev.1.gz" | groff -man -Tutf8 -P-c -P-b -P-u 2>/dev/null)
check "the dev page shows its synopsis" has "$dev_page" "quorvane dev MODULE:CLASS [flags]"
check "the dev page shows --python" has "$dev_page" "--python string"
check "the dev page shows the inherited --log-level" has "$dev_page" "-l, --log-level Log level"

# --- completions, in each shell ----------------------------------------------------------------
bash_words() {  # bash_words WORD... : what the installed bash completion offers for the last word
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _quorvane_complete
    echo "${COMPREPLY[*]}"' bash "$root/usr/share/bash-completion/completions/quorvane" "$@"
}
check "bash: organization's commands" test "$(bash_words quorvane organization '')" = \
  "create list -h --help -l --log-level"
check "bash: a prefix" test "$(bash_words quorvane org)" = "organization"
check "bash: log levels" test "$(bash_words quorvane list --log-level '')" = "debug info warning error"
check "bash: list --json" has "$(bash_words quorvane list --)" "--json"
check "bash: the shells" test "$(bash_words quorvane completion '')" = "bash zsh fish -h --help -l --log-level"

if command -v fish >/dev/null; then
  fish_words=$(fish --no-config -c "source '$root/usr/share/fish/vendor_completions.d/quorvane.fish'
                                    complete -C 'quorvane organization '" | cut -f1 | sort | tr '\n' ' ')
  check "fish: organization's commands: $fish_words" test "$fish_words" = "create list "
  fish_top=$(fish --no-config -c "source '$root/usr/share/fish/vendor_completions.d/quorvane.fish'
                                  complete -C 'quorvane d'" | cut -f1 | sort | tr '\n' ' ')
  check "fish: a prefix: $fish_top" test "$fish_top" = "delete dev "
  fish_shells=$(fish --no-config -c "source '$root/usr/share/fish/vendor_completions.d/quorvane.fish'
                                     complete -C 'quorvane completion '" | cut -f1 | sort | tr '\n' ' ')
  check "fish: the shells: $fish_shells" test "$fish_shells" = "bash fish zsh "
else
  echo "skipped: fish is not installed (scripts/setup installs it)" >&2
fi

if command -v zsh >/dev/null; then
  # The completion function with the completion system's two helpers recorded instead of shown.
  zsh_words() {
    zsh -f -c '
      compdef() { :; }
      _describe() { print -r -- "${(@)${(@P)argv[-1]}%%:*}"; }
      _files() { print -r -- "<files>"; }
      compadd() { shift; print -r -- "$@"; }
      source "$1"; shift
      words=("$@"); CURRENT=$#; PREFIX=${words[-1]}
      _quorvane' zsh "$root/usr/share/zsh/vendor-completions/_quorvane" "$@"
  }
  check "zsh: organization's commands" test "$(zsh_words quorvane organization '')" = "create list"
  check "zsh: log levels" test "$(zsh_words quorvane -l '')" = "debug info warning error"
  check "zsh: dev's flags" has "$(zsh_words quorvane dev --)" "--python"
  check "zsh: a file after --python" test "$(zsh_words quorvane dev --python '')" = "<files>"
  check "zsh: the shells" test "$(zsh_words quorvane completion '')" = "bash zsh fish"
else
  echo "skipped: zsh is not installed (scripts/setup installs it)" >&2
fi

# --- dev on the starter app with the system's python3, the package not installed --------------
mkdir -p "$tmp/app" "$tmp/home"
cp "$source/examples/counter/app.py" "$tmp/app/app.py"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$tmp/app" && exec env -i PATH=/usr/bin:/bin HOME="$tmp/home" \
   "$quorvane" dev --python /usr/bin/python3 --port "$port" app.py:MyApp >"$tmp/dev.log" 2>&1) &
dev_pid=$!
for _ in $(seq 600); do
  grep -q "connected to session 0" "$tmp/dev.log" && break
  kill -0 "$dev_pid" 2>/dev/null || break
  sleep 0.1
done
check "dev reads and runs the starter app: $(cat "$tmp/dev.log")" grep -q "connected to session 0" "$tmp/dev.log"
check "the bundled package was unpacked into the cache" test -d "$tmp/home/.cache/quorvane/python"

query() {  # query JSON-BODY
  curl -sS --max-time 10 -H 'Content-Type: application/json' -d "$1" "http://127.0.0.1:$port/query"
}
session=$(query '{"query": "{ toolSession(id: \"0\") { clientID allElements { id name } } }"}')
client=$(sed -E 's/.*"clientID":"([^"]+)".*/\1/' <<<"$session")
step=$(sed -E 's/.*"id":"([0-9]+)","name":"step".*/\1/' <<<"$session")
increment=$(sed -E 's/.*"id":"([0-9]+)","name":"increment".*/\1/' <<<"$session")
# Sent again until the app has them: it says it is connected when it has asked for the events,
# which the server may register a moment later.
count=""
for _ in $(seq 30); do
  query "{\"query\": \"mutation { elementUpdate(toolSessionId: \\\"0\\\", clientId: \\\"$client\\\", element: {elementID: \\\"$step\\\", sliderValue: 2}) { id } }\"}" >/dev/null
  query "{\"query\": \"mutation { elementTrigger(toolSessionId: \\\"0\\\", clientId: \\\"$client\\\", actionElementId: \\\"$increment\\\") { id } }\"}" >/dev/null
  for _ in $(seq 20); do
    count=$(query '{"query": "{ toolSession(id: \"0\") { allElements { name ... on NumberField { value } } } }"}')
    has "$count" '"name":"count","value":0' || break
    sleep 0.1
  done
  has "$count" '"name":"count","value":0' || break
done
value=$(sed -E 's/.*"name":"count","value":([0-9.]+).*/\1/' <<<"$count")
check "an action adds the step to the count: $count" python3 -c "import sys; v = float(sys.argv[1]); sys.exit(not (v > 0 and v % 2 == 0))" "$value"

kill -INT "$dev_pid"
status=0
wait "$dev_pid" || status=$?
dev_pid=""
check "dev ends with status 0 on an interrupt: $(cat "$tmp/dev.log")" test "$status" -eq 0
echo "package test passed: $(basename "$deb"), $(stat -c %s "$deb") bytes"
