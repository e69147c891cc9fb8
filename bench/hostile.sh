#!/usr/bin/env bash
# Hostile scenarios against the release agent, started with the usual desktop limit of
# 1024 descriptors: 8 parallel 64-megapixel uploads, 5000 status-stream clients that never
# read, 1100 idle connections, batches of 500 000 and 2 000 000 entries, 200 bodies sent a
# byte a second, 30 000 pipelined requests whose answers are never read, a gzip body of 131
# million numbers, 24 tiny pictures for a 1000 x 1000 mm label, a PNG inflate bomb and
# 10 000 cluster peers that say hello once. Prints one table row per scenario (answers, peak resident memory, peak
# descriptors, slowest "/health" meanwhile, whether the agent survived). Fails when "/health"
# took longer than HOSTILE_HEALTH_LIMIT_MS (500) during the uploads: decoding and encoding
# must stay off the event loop. HOSTILE_ONLY=uploads|streams|flood|batch|trickle|pipeline|
# numbers|label|bomb|ghosts runs that scenario alone.
#
# Loopback only, inside a private network namespace; every scenario is bounded.
#
#   bash bench/hostile.sh [BUILD_DIR]          (BUILD_DIR defaults to build)
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BIN="$ROOT/$BUILD_DIR/bin"

source "$ROOT/bench/lib/netns.sh"
bench_require hostile "python3 unshare ip prlimit" "brevindo"
bench_enter_netns "$0" "$@"
WORK="$(mktemp -d)"
export APPDATA="$WORK/appdata" QT_QPA_PLATFORM=offscreen
mkdir -p "$APPDATA"
AGENT=""
cleanup() {
  [ -n "$AGENT" ] && kill "$AGENT" 2> /dev/null || true
  [ -n "${SINK:-}" ] && kill "$SINK" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A printer that takes and drops every job, as the default printer: the label batches convert
# and print somewhere.
python3 -c '
import socket, threading
server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 9100)); server.listen(64)
def drain(c):
    while c.recv(65536): pass
    c.close()
while True:
    c, _ = server.accept(); threading.Thread(target=drain, args=(c,), daemon=True).start()
' &
SINK=$!
sleep 0.3
"$BIN/brevindo" printers add-network 127.0.0.1 9100 --name "Descarte" > /dev/null 2>&1 || true
"$BIN/brevindo" printers set-default 127.0.0.1:9100 > /dev/null 2>&1 || true

prlimit --nofile=1024:1024 "$BIN/brevindo" --background > "$WORK/agent.log" 2>&1 &
AGENT=$!
for _ in $(seq 300); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:9999/health', timeout=1)" 2> /dev/null && break
  sleep 0.1
done
ONLY=()
[ -n "${HOSTILE_ONLY:-}" ] && ONLY=(--only "$HOSTILE_ONLY")
python3 "$ROOT/bench/hostile_load.py" --pid "$AGENT" --port 9999 --streams "${HOSTILE_STREAMS:-5000}" \
  --health-limit-ms "${HOSTILE_HEALTH_LIMIT_MS:-500}" "${ONLY[@]}"
