#!/usr/bin/env bash
# Runs every libFuzzer target for the given number of seconds (default 60).
set -euo pipefail
BUILD_DIR="${1:-build-fuzz}"
SECONDS_EACH="${2:-60}"
cd "$(dirname "$0")/.."
shopt -s nullglob
targets=("$BUILD_DIR"/bin/fuzz_*)
if [ "${#targets[@]}" -eq 0 ]; then echo "no fuzz targets built" >&2; exit 1; fi
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  corpus="$BUILD_DIR/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/${name#fuzz_}" ] && seeds+=("fuzz/seeds/${name#fuzz_}")
  echo "== $name for ${SECONDS_EACH}s"
  unshare -n "$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=4096 "$corpus" "${seeds[@]}"
done
