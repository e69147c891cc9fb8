#!/usr/bin/env bash
# A shop page in headless Chromium, served from another origin, prints 50 labels in a
# `fetch` loop (each awaited before the next) through the optimised agent to the printer
# simulator: the browser end-to-end test, built in this build folder. Prints the labels per
# second the page saw (aim: 200 or more) and the milliseconds of each fetch.
#
# Loopback only, inside a private network namespace.
#
#   bash bench/browser.sh [BUILD_DIR]          (BUILD_DIR defaults to build)
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BIN="$ROOT/$BUILD_DIR/bin"

source "$ROOT/bench/lib/netns.sh"
bench_require browser "chromium chromedriver python3 unshare ip" "test_browser brevindo brevindo-printer-sim"
bench_enter_netns "$0" "$@"
export QT_QPA_PLATFORM=offscreen
echo "-- máquina: $(nproc) núcleos, carga no início: $(cut -d' ' -f1-3 /proc/loadavg)"
OUT="$(mktemp)"
trap 'rm -f "$OUT"' EXIT
status=0
BREVINDO_BROWSER_TIMES=1 "$BIN/test_browser" > "$OUT" 2>&1 || status=$?
grep -E '^\[ (browser|times) ' "$OUT" || true
if [ "$status" -ne 0 ]; then
  grep -E 'Failure|FAILED|error' "$OUT" | head -20
  echo "browser: o teste falhou (código $status)"
  exit "$status"
fi
echo "-- carga no fim: $(cut -d' ' -f1-3 /proc/loadavg)"
