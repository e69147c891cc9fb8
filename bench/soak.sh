#!/usr/bin/env bash
# Soak: mixed hostile and ordinary load on the agent for a while, with its resident memory
# and open descriptors reported every 30 s. Conversions, prints to the printer simulator,
# batches, status-stream clients coming and going (some never read), idle and trickling
# connections and malformed requests, all at once. Memory and descriptors should stay
# flat after the first minute; the script ends with the spread it saw after that minute.
#
# Everything runs on loopback inside a private network namespace, against the release
# build. Bounded in time (SOAK_SECONDS, default 600) and in requests (SOAK_MAX_REQUESTS,
# default 400000); SOAK_REPORT_SECONDS sets the report interval (default 30).
#
#   bash bench/soak.sh [BUILD_DIR]          (BUILD_DIR defaults to build)
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BIN="$ROOT/$BUILD_DIR/bin"

source "$ROOT/bench/lib/netns.sh"
bench_require soak "python3 unshare ip" "brevindo brevindo-printer-sim"
bench_enter_netns "$0" "$@"
SIM_PORT=19100
WORK="$(mktemp -d)"
export APPDATA="$WORK/appdata" QT_QPA_PLATFORM=offscreen
mkdir -p "$APPDATA"

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BIN/brevindo-printer-sim" --port "$SIM_PORT" --out "$WORK/jobs" > "$WORK/sim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done

"$BIN/brevindo" printers add-network 127.0.0.1 "$SIM_PORT" --name "Simulador" --brand Zebra --model ZT230 > /dev/null 2>&1 \
  || { echo "soak: o simulador não aceitou a conexão"; exit 1; }
"$BIN/brevindo" printers set-default "127.0.0.1:$SIM_PORT" > /dev/null 2>&1 \
  || { echo "soak: não foi possível definir a impressora padrão"; exit 1; }

"$BIN/brevindo" --background > "$WORK/agent.log" 2>&1 &
AGENT=$!
PIDS+=($AGENT)
for _ in $(seq 300); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:9999/health', timeout=1)" 2> /dev/null && break
  sleep 0.1
done

# The simulator keeps every job as a file; the soak only needs it to take them.
( while kill -0 "$AGENT" 2> /dev/null; do find "$WORK/jobs" -type f -mmin +0.5 -delete 2> /dev/null || true; sleep 20; done ) &
PIDS+=($!)

python3 "$ROOT/bench/soak_load.py" --pid "$AGENT" --port 9999 \
  --seconds "${SOAK_SECONDS:-600}" --max-requests "${SOAK_MAX_REQUESTS:-400000}" --report "${SOAK_REPORT_SECONDS:-30}"
kill -0 "$AGENT" 2> /dev/null || { echo "soak: o agente terminou durante o teste"; tail -20 "$WORK/agent.log"; exit 1; }
