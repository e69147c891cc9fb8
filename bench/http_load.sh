#!/usr/bin/env bash
# Load on the print road: requests per second and latency of "/convert/bmp-to-zpl" and of
# "/print/bmp-to-zpl" (799 x 400 PNG, printed to the printer simulator), measured with wrk.
# Everything runs on loopback inside a private network namespace; each run is bounded in
# time (BENCH_SECONDS, default 10) and in requests (BENCH_MAX_REQUESTS, default 20000). wrk
# divides by the whole run time, so a run that used up its request budget reports too few
# requests per second; the script says so when that happens.
#
#   bash bench/http_load.sh [BUILD_DIR]          (BUILD_DIR defaults to build)
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BIN="$ROOT/$BUILD_DIR/bin"

if [ "${BREVINDO_IN_NETNS:-0}" != 1 ]; then
  for tool in wrk python3 unshare ip; do
    command -v "$tool" > /dev/null || { echo "http_load: $tool não encontrado (scripts/install-deps.sh)"; exit 1; }
  done
  for prog in brevindo brevindo-printer-sim; do
    [ -x "$BIN/$prog" ] || { echo "http_load: $BIN/$prog não existe; compile antes"; exit 1; }
  done
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo -E"; fi
  exec $SUDO env BREVINDO_IN_NETNS=1 unshare -n bash "$0" "$@"
fi

ip link set lo up
SECONDS_PER_RUN="${BENCH_SECONDS:-10}"
MAX_REQUESTS="${BENCH_MAX_REQUESTS:-20000}"
CONNECTIONS="${BENCH_CONNECTIONS:-4}"
SIM_PORT=19100
API=http://127.0.0.1:9999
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

# A 799 x 400 label PNG (black shapes on white), written without any image library.
python3 - "$WORK/label.png" << 'PY'
import struct, sys, zlib
w, h = 799, 400
rows = []
for y in range(h):
    row = bytearray(b'\xff' * w)
    for x in range(w):
        if (20 <= x < 320 and 20 <= y < 120) or ((x - 560) ** 2 + (y - 160) ** 2 < 110 ** 2) \
           or (310 <= y < 370 and 40 <= x < 760 and (x - 40) % 12 < 3):
            row[x] = 0
    rows.append(b'\x00' + bytes(row))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(b''.join(rows), 6)) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(png)
PY

# The multipart upload wrk sends, built once.
python3 - "$WORK/label.png" "$WORK/body.bin" << 'PY'
import sys
png = open(sys.argv[1], 'rb').read()
b = b'----brevindo-bench-boundary'
body = b'--' + b + b'\r\nContent-Disposition: form-data; name="bmp_file"; filename="label.png"\r\n' \
       b'Content-Type: image/png\r\n\r\n' + png + b'\r\n--' + b + b'--\r\n'
open(sys.argv[2], 'wb').write(body)
PY

THREADS=$((CONNECTIONS < 2 ? CONNECTIONS : 2))
cat > "$WORK/upload.lua" << LUA
local f = assert(io.open("$WORK/body.bin", "rb"))
wrk.method = "POST"
wrk.body = f:read("*all")
f:close()
wrk.headers["Content-Type"] = "multipart/form-data; boundary=----brevindo-bench-boundary"
-- Each thread stops after its share of the request budget.
local per_thread = math.ceil($MAX_REQUESTS / $THREADS)
function setup(thread) thread:set("budget", per_thread) end
function response(status, headers, body)
  budget = budget - 1
  if budget <= 0 then wrk.thread:stop() end
end
LUA

"$BIN/brevindo-printer-sim" --port "$SIM_PORT" --out "$WORK/jobs" > "$WORK/sim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done

"$BIN/brevindo" printers add-network 127.0.0.1 "$SIM_PORT" --name "Simulador" --brand Zebra --model ZT230 > /dev/null 2>&1 \
  || { echo "http_load: o simulador não aceitou a conexão"; exit 1; }
"$BIN/brevindo" printers set-default "127.0.0.1:$SIM_PORT" > /dev/null 2>&1 \
  || { echo "http_load: não foi possível definir a impressora padrão"; exit 1; }

"$BIN/brevindo" --background > "$WORK/agent.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 300); do
  python3 -c "import urllib.request,sys; urllib.request.urlopen('$API/health', timeout=1)" 2> /dev/null && break
  sleep 0.1
done

run() {
  local path="$1"
  echo "-- POST $path (799x400 PNG, ${CONNECTIONS} conexões, até ${SECONDS_PER_RUN}s / ${MAX_REQUESTS} requisições)"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --timeout 30s --latency -s "$WORK/upload.lua" "$API$path" \
    > "$WORK/wrk.out"
  grep -E "Latency|50%|90%|99%|requests in|Requests/sec|Non-2xx|Socket errors" "$WORK/wrk.out"
  local done_requests
  done_requests=$(awk '/requests in/ {print $1}' "$WORK/wrk.out")
  if [ "${done_requests:-0}" -ge "$MAX_REQUESTS" ]; then
    echo "   (orçamento de $MAX_REQUESTS requisições atingido antes do tempo: Requests/sec subestimado)"
  fi
}

run /convert/bmp-to-zpl
run /print/bmp-to-zpl
sleep 1
echo "-- trabalhos recebidos pelo simulador: $(ls "$WORK/jobs" | grep -c '^job-' || true)"
