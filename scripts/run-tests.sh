#!/usr/bin/env bash
# Runs CTest inside a private network namespace: only a loopback interface exists, with
# multicast on and a route for 224.0.0.0/4, so mDNS and every client stay on this machine.
# The screen tests draw on a private X server (Xvfb) started in the same namespace: it
# listens on no TCP port and on no socket file, only on an abstract socket, which exists
# only inside this namespace; it stops with the tests.
set -euo pipefail
BUILD_DIR="${1:-build-asan}"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo -E"; fi
exec $SUDO unshare -n bash -c '
  set -e
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  if command -v Xvfb > /dev/null; then
    xdir="$(mktemp -d)"
    # -displayfd: Xvfb takes the first free display number itself and writes it here.
    Xvfb -displayfd 3 -nolisten tcp -nolisten unix -screen 0 1920x1200x24 3> "$xdir/display" 2> "$xdir/log" &
    xvfb=$!
    trap "kill $xvfb 2> /dev/null || true; rm -rf \"$xdir\"" EXIT
    for _ in $(seq 100); do
      [ -s "$xdir/display" ] && break
      kill -0 $xvfb 2> /dev/null || break
      sleep 0.1
    done
    if [ -s "$xdir/display" ]; then
      export DISPLAY=":$(head -n 1 "$xdir/display")"
    else
      echo "run-tests: Xvfb did not start; the screen tests will fail:" >&2
      cat "$xdir/log" >&2
    fi
  else
    echo "run-tests: Xvfb is missing (bash scripts/install-deps.sh --test); the screen tests will fail" >&2
  fi
  cd "$1/$2"
  ctest --output-on-failure --no-tests=error -j "$(nproc)" ${CTEST_ARGS:-}
' run-tests "$ROOT" "$BUILD_DIR"
