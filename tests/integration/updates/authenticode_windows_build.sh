#!/usr/bin/env bash
# The Windows updater's signature check (WinVerifyTrust) built with the Windows cross
# compiler, warnings as errors, into a small program that must import the system's trust
# service and nothing Windows does not ship.
set -euo pipefail
SRC="$(cd "$1" && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

CXX=x86_64-w64-mingw32-g++-posix
OBJDUMP=x86_64-w64-mingw32-objdump
command -v "$CXX" >/dev/null || fail "$CXX missing (bash scripts/install-deps.sh --test)"

"$CXX" -std=c++20 -O1 -Wall -Wextra -Werror -municode -static -DUNICODE -D_UNICODE -I"$SRC/src" \
  "$SRC/src/platform/windows/authenticode.cpp" "$SRC/tests/integration/updates/authenticode_check.cpp" \
  -o "$WORK/authenticode_check.exe" -lwintrust -lcrypt32 || fail "the Authenticode check does not build"

imports="$("$OBJDUMP" -p "$WORK/authenticode_check.exe" | grep 'DLL Name:' | awk '{print toupper($3)}' | sort -u | tr '\n' ' ')"
[[ " $imports" == *" WINTRUST.DLL "* ]] || fail "WINTRUST.DLL not imported: $imports"
for dll in $imports; do
  case "$dll" in
    KERNEL32.DLL|WINTRUST.DLL|CRYPT32.DLL|MSVCRT.DLL|ADVAPI32.DLL|API-MS-WIN-*) ;;
    *) fail "the check needs $dll, which Windows does not ship" ;;
  esac
done
echo "authenticode_check.exe ($(stat -c %s "$WORK/authenticode_check.exe") bytes): imports $imports"
