#!/usr/bin/env bash
# Runs CTest inside a private network namespace: only a loopback interface exists, with
# multicast on and a route for 224.0.0.0/4, so mDNS and every client stay on this machine.
set -euo pipefail
BUILD_DIR="${1:-build-asan}"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM=offscreen
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo -E"; fi
exec $SUDO unshare -n bash -c "
  set -e
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  cd '$ROOT/$BUILD_DIR'
  ctest --output-on-failure --no-tests=error -j \$(nproc) \${CTEST_ARGS:-}
"
