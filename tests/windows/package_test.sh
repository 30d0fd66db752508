#!/usr/bin/env bash
# The Windows download as a user gets it: cpack makes the zip, which holds one folder with the
# stripped program and a text page per manual page of the build; the unpacked program runs and
# says what the built one says.
#   package_test.sh BUILD_DIR VERSION WINE_RUN OBJDUMP
set -euo pipefail
build=$1 version=$2 wine_run=$3 objdump=$4
top=quorvane-$version-windows-x86_64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "$*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
zip=$work/out/$top.zip
[ -f "$zip" ] || fail "no $top.zip; cpack made: $(ls "$work/out")"

# Exactly the program and one text page per manual page, all below the one folder.
mapfile -t pages < <(find "$build/docs/man1" -name '*.1' -printf '%f\n' | sed 's/\.1$//' | sort)
[ ${#pages[@]} -ge 2 ] || fail "the build has ${#pages[@]} manual pages"
expected=$({
  printf '%s\n' "$top/quorvane.exe" "$top/manual/"
  printf "$top/manual/%s.txt\n" "${pages[@]}"
} | sort)
actual=$(unzip -Z1 "$zip" | sort)
[ "$actual" = "$expected" ] || fail "zip entries differ:
$(diff <(echo "$expected") <(echo "$actual"))"
for page in quorvane quorvane-dev quorvane-push; do
  grep -qx "$top/manual/$page.txt" <<<"$actual" || fail "no manual page $page"
done

unzip -q "$zip" -d "$work/unpacked"
root=$work/unpacked/$top
exe=$root/quorvane.exe

# Stripped: no symbol table and no debug sections (the static runtime brings some).
symbols=$("$objdump" -t "$exe" | grep -c '^\[' || true)
[ "$symbols" -eq 0 ] || fail "quorvane.exe has $symbols symbols: not stripped"
! "$objdump" -h "$exe" | grep -q '\.debug' || fail "quorvane.exe has debug sections"

# Run from the unpacked folder, it answers byte for byte as the program in the build folder
# (the output is binary: no "\r" added).
prefix=$build/wine/prefix
"$wine_run" "$prefix" "$exe" --version </dev/null >"$work/version" 2>"$work/version.err" ||
  fail "quorvane.exe --version failed: $(cat "$work/version.err")"
printf 'quorvane version %s\n' "$version" | cmp -s - "$work/version" ||
  fail "--version printed: $(od -c "$work/version" | head -5)"
"$wine_run" "$prefix" "$exe" --help </dev/null >"$work/help" 2>"$work/help.err" ||
  fail "quorvane.exe --help failed: $(cat "$work/help.err")"
"$wine_run" "$prefix" "$build/quorvane.exe" --help </dev/null >"$work/built-help" 2>/dev/null ||
  fail "the build's quorvane.exe --help failed"
grep -q '^Available Commands:' "$work/help" || fail "--help printed: $(head -5 "$work/help")"
cmp -s "$work/help" "$work/built-help" || fail "the unpacked program's help differs:
$(diff "$work/built-help" "$work/help")"

# Text pages read in any Windows editor: CRLF line ends only, no overstrikes, colour codes or
# roff left over, and flags with plain ASCII hyphens so that they can be copied.
for page in "${pages[@]}"; do
  file=$root/manual/$page.txt
  upper=$(tr '[:lower:]' '[:upper:]' <<<"$page")
  head -n1 "$file" | grep -q "^$upper(1) .*User Commands.* $upper(1)"$'\r'"\$" ||
    fail "$page.txt starts with: $(head -n1 "$file" | od -c | head -3)"
  bare=$(grep -c $'[^\r]$\|^$' "$file" || true)
  [ "$bare" -eq 0 ] || fail "$page.txt has $bare lines without CRLF"
  ! LC_ALL=C grep -q $'[\b\e]' "$file" || fail "$page.txt has overstrikes or escape codes"
  ! grep -q '\\-\|\\f[BIRP]\|^\.[A-Z]' "$file" || fail "$page.txt has roff left in it"
  ! LC_ALL=C grep -q $'\xe2\x80\x90\|\xe2\x88\x92' "$file" || fail "$page.txt has typeset hyphens"
  grep -q -- '-l, --log-level' "$file" || fail "$page.txt lacks the --log-level flag"
  grep -q "^NAME"$'\r'"\$" "$file" || fail "$page.txt has no NAME section"
  tail -n1 "$file" | grep -q "^quorvane $version .*$upper(1)"$'\r'"\$" ||
    fail "$page.txt ends with: $(tail -n1 "$file")"
done
echo "$top.zip: ${#pages[@]} manual pages, quorvane.exe $(stat -c %s "$exe") bytes"
