#!/usr/bin/env bash
# Every exe of the Windows build imports system DLLs only: a DLL that the cross toolchain's own
# tree holds (zlib1.dll, libstdc++-6.dll, libwinpthread-1.dll...) is missing on users' machines.
#   imports_test.sh BUILD_DIR OBJDUMP
set -euo pipefail
build=$1 objdump=$2
mapfile -t toolchain < <(find /usr/x86_64-w64-mingw32 /usr/lib/gcc/x86_64-w64-mingw32 -iname '*.dll' \
  -printf '%f\n' 2>/dev/null | tr '[:upper:]' '[:lower:]' | sort -u)
mapfile -t exes < <(find "$build" -name '*.exe' -not -path '*/wine/*' -not -path '*/CMakeFiles/*')
[ ${#exes[@]} -gt 0 ] || { echo "no exes under $build" >&2; exit 1; }
status=0
for exe in "${exes[@]}"; do
  while read -r dll; do
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    for own in "${toolchain[@]}"; do
      if [ "$lower" = "$own" ]; then
        echo "$exe imports $dll, which is not a system DLL" >&2
        status=1
      fi
    done
  done < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done
exit $status
