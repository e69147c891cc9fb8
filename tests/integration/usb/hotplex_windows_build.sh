#!/usr/bin/env bash
# The USB plug-in's Windows form (USER32 device broadcasts, SetupAPI enumeration) built
# with the Windows cross compiler, warnings as errors: a DLL that exports only the
# registration function and needs nothing beyond the system's own libraries.
set -euo pipefail
SRC="$(cd "$1" && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

CXX=x86_64-w64-mingw32-g++-posix
OBJDUMP=x86_64-w64-mingw32-objdump
command -v "$CXX" >/dev/null || fail "$CXX missing (bash scripts/install-deps.sh --test)"

"$CXX" -std=c++20 -O1 -Wall -Wextra -Werror -shared -static -fvisibility=hidden -DUNICODE -D_UNICODE \
  -I"$SRC/plugins/hotplex" -I"$SRC/plugins/include" \
  "$SRC/plugins/hotplex/hotplex_plugin.cpp" "$SRC/plugins/hotplex/windows/win32_backend.cpp" \
  -o "$WORK/hotplex.dll" -lsetupapi -luser32 || fail "the Windows plug-in does not build"

"$OBJDUMP" -p "$WORK/hotplex.dll" > "$WORK/headers"
exports="$(sed -n '/Ordinal\/Name Pointer/,/^$/p' "$WORK/headers" | grep -E '^\s+\[ *[0-9]+\]' | awk '{print $NF}')"
[ "$exports" = "HotplexRegisterWithRegistrar" ] || fail "exports are not exactly the registration function: $exports"

imports="$(grep 'DLL Name:' "$WORK/headers" | awk '{print toupper($3)}' | sort -u | tr '\n' ' ')"
for dll in USER32.DLL SETUPAPI.DLL; do
  [[ " $imports" == *" $dll "* ]] || fail "$dll not imported: $imports"
done
for dll in $imports; do
  case "$dll" in
    KERNEL32.DLL|USER32.DLL|SETUPAPI.DLL|MSVCRT.DLL|ADVAPI32.DLL|API-MS-WIN-*) ;;
    *) fail "the plug-in needs $dll, which Windows does not ship" ;;
  esac
done
echo "hotplex.dll ($(stat -c %s "$WORK/hotplex.dll") bytes): exports $exports; imports $imports"
