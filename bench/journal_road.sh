#!/usr/bin/env bash
# What the job journal costs the print road: "/print/bmp-to-zpl" to the printer simulator
# over loopback with one connection (wrk), the journal switched on and off in turns
# (job_journal_enabled is read at each print, so the agent keeps running), ROUNDS rounds of
# BENCH_SECONDS each way. Prints p50 / p99 per round, the median p50 each way and their
# difference. The label is the bench fixture PNG (799 x 400) when brevindo-bench-fixtures
# is there, else a 799 x 400 PNG drawn here. The agent runs inside a private network
# namespace. The machine may be shared: read the difference, not the absolute numbers.
#
#   bash bench/journal_road.sh [BUILD_DIR]          (BUILD_DIR defaults to build)
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BIN="$ROOT/$BUILD_DIR/bin"

source "$ROOT/bench/lib/netns.sh"
bench_require journal_road "wrk python3 unshare ip" "brevindo brevindo-printer-sim"
bench_enter_netns "$0" "$@"
SECONDS_PER_RUN="${BENCH_SECONDS:-5}"
ROUNDS="${ROUNDS:-3}"
SIM_PORT=19110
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

echo "-- máquina: $(nproc) núcleos, carga no início: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -x "$BIN/brevindo-bench-fixtures" ]; then
  "$BIN/brevindo-bench-fixtures" "$WORK" > /dev/null
else
  # Black bars and blocks on white, 799 x 400, 8-bit grey.
  python3 - "$WORK/label_799x400.png" << 'PY'
import struct, sys, zlib
w, h = 799, 400
rows = []
for y in range(h):
    row = bytearray(b'\xff' * w)
    for x in range(w):
        if y < 12 or y >= h - 12 or x < 12 or x >= w - 12 or (60 < y < 140 and 40 < x < 760) or (200 < y < 360 and (x // 9) % 2 == 0):
            row[x] = 0
    rows.append(b'\x00' + bytes(row))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(b''.join(rows), 6)) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(png)
PY
fi
python3 - "$WORK" << 'PY'
import sys
w = sys.argv[1]
b = b'----brevindo-bench-boundary'
png = open(w + '/label_799x400.png', 'rb').read()
open(w + '/png.body', 'wb').write(b'--' + b + b'\r\nContent-Disposition: form-data; name="bmp_file"; filename="label.png"\r\n'
                                  b'Content-Type: image/png\r\n\r\n' + png + b'\r\n--' + b + b'--\r\n')
PY

"$BIN/brevindo-printer-sim" --port "$SIM_PORT" --out "$WORK/jobs" > "$WORK/sim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done
"$BIN/brevindo" printers add-network 127.0.0.1 "$SIM_PORT" --name "Simulador" --brand Zebra --model ZT230 > /dev/null 2>&1 \
  || { echo "journal_road: o simulador não aceitou a conexão"; exit 1; }
"$BIN/brevindo" printers set-default "127.0.0.1:$SIM_PORT" > /dev/null 2>&1
"$BIN/brevindo" --background > "$WORK/agent.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 600); do
  python3 -c "import urllib.request; urllib.request.urlopen('$API/health', timeout=1)" 2> /dev/null && break
  sleep 0.1
done

cat > "$WORK/run.lua" << LUA
local f = assert(io.open("$WORK/png.body", "rb"))
wrk.method = "POST"
wrk.body = f:read("*all")
f:close()
wrk.headers["Content-Type"] = "multipart/form-data; boundary=----brevindo-bench-boundary"
LUA
RESULTS="$WORK/results.txt"
: > "$RESULTS"
run() {
  local state="$1" seconds="$2"
  "$BIN/brevindo" settings set job_journal_enabled "$state" --bool > /dev/null
  wrk -t1 -c1 -d"${seconds}s" --timeout 30s --latency -s "$WORK/run.lua" "$API/print/bmp-to-zpl" > "$WORK/wrk.out" 2>&1 || true
  python3 - "$WORK/wrk.out" "$state" << 'PY'
import re, sys
text = open(sys.argv[1]).read()
def ms(v, unit):
    return float(v) * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[unit]
out = [sys.argv[2]]
for pct in ("50", "99"):
    m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s|m)\s*$" % pct, text, re.M)
    out.append("%.3f" % ms(*m.groups()) if m else "nan")
m = re.search(r"(\d+) requests in", text)
out.append(m.group(1) if m else "0")
m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
out.append(m.group(1) if m else "0")
print(" ".join(out))
PY
}
run true 1 > /dev/null # warm-up
for _ in $(seq "$ROUNDS"); do
  run true "$SECONDS_PER_RUN" >> "$RESULTS"
  run false "$SECONDS_PER_RUN" >> "$RESULTS"
done
JOBS=$(python3 -c "import urllib.request, json; print(len(json.load(urllib.request.urlopen('$API/jobs?limit=500'))['jobs']))")

echo "-- carga no fim: $(cut -d' ' -f1-3 /proc/loadavg); linhas no histórico: $JOBS"
python3 - "$RESULTS" << 'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
print("\n/print/bmp-to-zpl, 1 conexão, etiqueta PNG 799x400")
print(f"  {'histórico':<10} {'p50 ms':>8} {'p99 ms':>8} {'req':>6} {'não-2xx':>8}")
for state, p50, p99, req, bad in rows:
    print(f"  {'ligado' if state == 'true' else 'desligado':<10} {float(p50):8.3f} {float(p99):8.3f} {req:>6} {bad:>8}")
on = statistics.median(float(r[1]) for r in rows if r[0] == "true")
off = statistics.median(float(r[1]) for r in rows if r[0] == "false")
print(f"\n  p50 mediano: ligado {on:.3f} ms, desligado {off:.3f} ms, diferença {on - off:+.3f} ms")
PY
