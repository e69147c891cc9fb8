#!/usr/bin/env bash
# Runs every Google Benchmark program, then the HTTP load scripts when present.
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in "$BUILD_DIR"/bin/bench_*; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5
done
# The soak runs a short while here; bench/soak.sh on its own runs ten minutes.
export SOAK_SECONDS="${SOAK_SECONDS:-60}"
for s in bench/*.sh; do
  echo "== $s"
  bash "$s" "$BUILD_DIR"
done
