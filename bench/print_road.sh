#!/usr/bin/env bash
# The print road end to end, for a label PNG drawn the way label software draws one (RGBA,
# anti-aliased text, barcode, QR-like block; 799 x 400 and 1598 x 800) and a one-page label
# PDF, both made by brevindo-bench-fixtures:
#   - in process: PNG -> ZPL (ASCII, Z64) and PDF -> ZPL, from bench_label;
#   - beside it, in the same run: zpl-image (npm) converting the same PNG in a loop in one
#     node process (pngjs decode + rgbaToZ64 / rgbaToACS), and the ratio to ours;
#   - over HTTP on loopback with wrk: "/convert/bmp-to-zpl" and "/print/bmp-to-zpl" (to the
#     printer simulator) with 1, 4 and 16 connections, a 20-label batch on
#     "/print/multiple/png-to-zpl", "/convert/pdf-to-zpl"; p50 / p99 and requests per second;
#   - the agent's resident memory: idle, after a soak at 16 connections, and after a rest.
# The agent runs inside a private network namespace. Every run is bounded in time
# (BENCH_SECONDS per wrk run, default 5; BENCH_SOAK_SECONDS and BENCH_REST_SECONDS for the
# memory check, default 60 each, 0 skips it) and in requests (BENCH_MAX_REQUESTS per run,
# default 20000). The machine may be shared: compare the ratios printed in one run, and
# read the load average printed with them.
#
#   bash bench/print_road.sh [BUILD_DIR]          (BUILD_DIR defaults to build)
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BIN="$ROOT/$BUILD_DIR/bin"
NODE_DIR="$ROOT/$BUILD_DIR/bench-node"

source "$ROOT/bench/lib/netns.sh"
bench_require print_road "wrk python3 unshare ip" "brevindo brevindo-printer-sim brevindo-bench-fixtures bench_label"
if ! bench_inside_netns; then
  # The other converter comes from the npm registry, reachable only out here.
  if command -v npm > /dev/null && [ ! -f "$NODE_DIR/node_modules/zpl-image/package.json" ]; then
    mkdir -p "$NODE_DIR"
    cp bench/zpl_image/package.json "$NODE_DIR/package.json"
    (cd "$NODE_DIR" && npm install --no-audit --no-fund --loglevel=error > /dev/null) \
      || echo "print_road: npm install de zpl-image falhou; a comparação será omitida"
  fi
fi
bench_enter_netns "$0" "$@"
SECONDS_PER_RUN="${BENCH_SECONDS:-5}"
MAX_REQUESTS="${BENCH_MAX_REQUESTS:-20000}"
SOAK_SECONDS="${BENCH_SOAK_SECONDS:-60}"
REST_SECONDS="${BENCH_REST_SECONDS:-60}"
SIM_PORT=19100
API=http://127.0.0.1:9999
WORK="$(mktemp -d)"
export APPDATA="$WORK/appdata" QT_QPA_PLATFORM=offscreen
mkdir -p "$APPDATA"
RESULTS="$WORK/results.jsonl"
: > "$RESULTS"

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  # BENCH_KEEP=DIR keeps the agent's output and logs for a look afterwards.
  if [ -n "${BENCH_KEEP:-}" ]; then
    mkdir -p "$BENCH_KEEP" && cp -r "$WORK/agent.log" "$APPDATA" "$BENCH_KEEP/" 2> /dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "-- máquina: $(nproc) núcleos, carga no início: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BIN/brevindo-bench-fixtures" "$WORK"
PNG="$WORK/label_799x400.png"
echo "-- etiqueta: $(stat -c %s "$PNG") B (799x400), $(stat -c %s "$WORK/label_1598x800.png") B (1598x800), PDF $(stat -c %s "$WORK/label.pdf") B"

# --- in process -------------------------------------------------------------------------
"$BIN/bench_label" --benchmark_filter='BM_Label' --benchmark_min_time=0.5 --benchmark_format=json \
  > "$WORK/ours.json" 2> /dev/null
python3 - "$WORK/ours.json" >> "$RESULTS" << 'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    print(json.dumps({"kind": "inproc", "name": b["name"], "ms": b["real_time"] * unit}))
PY

if [ -f "$NODE_DIR/node_modules/zpl-image/package.json" ] && command -v node > /dev/null; then
  for size in 799x400 1598x800; do
    ZPL_IMAGE_MODULES="$NODE_DIR/node_modules" node bench/zpl_image/convert_loop.js "$WORK/label_$size.png" 3 3000 \
      | python3 -c "import json,sys
for line in sys.stdin:
    r = json.loads(line); r['kind'] = 'zpl-image'; r['size'] = '$size'; print(json.dumps(r))" >> "$RESULTS"
  done
fi

# --- over HTTP --------------------------------------------------------------------------
python3 - "$WORK" << 'PY'
import base64, json, sys
w = sys.argv[1]
b = b'----brevindo-bench-boundary'
def multipart(field, name, ctype, data):
    return b'--' + b + b'\r\nContent-Disposition: form-data; name="' + field + b'"; filename="' + name + b'"\r\n' \
        b'Content-Type: ' + ctype + b'\r\n\r\n' + data + b'\r\n--' + b + b'--\r\n'
png = open(w + '/label_799x400.png', 'rb').read()
open(w + '/png.body', 'wb').write(multipart(b'bmp_file', b'label.png', b'image/png', png))
open(w + '/pdf.body', 'wb').write(multipart(b'pdf_file', b'label.pdf', b'application/pdf', open(w + '/label.pdf', 'rb').read()))
open(w + '/batch.body', 'w').write(json.dumps({"images": [base64.b64encode(png).decode()] * 20}))
PY

"$BIN/brevindo-printer-sim" --port "$SIM_PORT" --out "$WORK/jobs" > "$WORK/sim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done
"$BIN/brevindo" printers add-network 127.0.0.1 "$SIM_PORT" --name "Simulador" --brand Zebra --model ZT230 > /dev/null 2>&1 \
  || { echo "print_road: o simulador não aceitou a conexão"; exit 1; }
"$BIN/brevindo" printers set-default "127.0.0.1:$SIM_PORT" > /dev/null 2>&1 \
  || { echo "print_road: não foi possível definir a impressora padrão"; exit 1; }

"$BIN/brevindo" --background > "$WORK/agent.log" 2>&1 &
AGENT=$!
PIDS+=($AGENT)
for _ in $(seq 300); do
  python3 -c "import urllib.request; urllib.request.urlopen('$API/health', timeout=1)" 2> /dev/null && break
  sleep 0.1
done
rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$AGENT/status"; }

# wrk with a body file; each thread stops after its share of the request budget.
wrk_run() {
  local name="$1" path="$2" body="$3" ctype="$4" connections="$5" seconds="$6" budget="$7"
  local threads=$((connections < 2 ? connections : 2))
  cat > "$WORK/run.lua" << LUA
local f = assert(io.open("$body", "rb"))
wrk.method = "POST"
wrk.body = f:read("*all")
f:close()
wrk.headers["Content-Type"] = "$ctype"
local per_thread = math.ceil($budget / $threads)
function setup(thread) thread:set("budget", per_thread) end
function response(status, headers, body)
  budget = budget - 1
  if budget <= 0 then wrk.thread:stop() end
end
LUA
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 30s --latency -s "$WORK/run.lua" "$API$path" \
    > "$WORK/wrk.out" 2>&1 || true
  python3 - "$WORK/wrk.out" "$name" "$path" "$connections" "$budget" >> "$RESULTS" << 'PY'
import json, re, sys
text = open(sys.argv[1]).read()
def ms(v, unit):
    return float(v) * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[unit]
row = {"kind": "http", "name": sys.argv[2], "path": sys.argv[3], "connections": int(sys.argv[4])}
for pct in ("50", "99"):
    m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s|m)\s*$" % pct, text, re.M)
    row["p" + pct] = ms(*m.groups()) if m else None
m = re.search(r"Requests/sec:\s+([\d.]+)", text)
row["rps"] = float(m.group(1)) if m else None
m = re.search(r"(\d+) requests in", text)
row["requests"] = int(m.group(1)) if m else 0
m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
row["non2xx"] = int(m.group(1)) if m else 0
m = re.search(r"Socket errors: (.*)", text)
row["socket_errors"] = m.group(1).strip() if m else ""
row["budget_hit"] = row["requests"] >= int(sys.argv[5])
print(json.dumps(row))
PY
}

PNG_TYPE="multipart/form-data; boundary=----brevindo-bench-boundary"
# Warm-up: the first requests load the thread pool, fonts and codecs.
wrk_run warmup /convert/bmp-to-zpl "$WORK/png.body" "$PNG_TYPE" 1 1 200 > /dev/null
sed -i '$d' "$RESULTS"
IDLE_RSS=$(rss_mb)
for c in 1 4 16; do
  wrk_run convert /convert/bmp-to-zpl "$WORK/png.body" "$PNG_TYPE" "$c" "$SECONDS_PER_RUN" "$MAX_REQUESTS"
  wrk_run print /print/bmp-to-zpl "$WORK/png.body" "$PNG_TYPE" "$c" "$SECONDS_PER_RUN" "$MAX_REQUESTS"
done
wrk_run batch20 /print/multiple/png-to-zpl "$WORK/batch.body" "application/json" 1 "$SECONDS_PER_RUN" 2000
wrk_run pdf /convert/pdf-to-zpl "$WORK/pdf.body" "$PNG_TYPE" 1 "$SECONDS_PER_RUN" 2000
sleep 1
JOBS=$(ls "$WORK/jobs" 2> /dev/null | grep -c '^job-' || true)

if [ "$SOAK_SECONDS" -gt 0 ]; then
  wrk_run soak16 /convert/bmp-to-zpl "$WORK/png.body" "$PNG_TYPE" 16 "$SOAK_SECONDS" 100000000
  SOAK_RSS=$(rss_mb)
  sleep "$REST_SECONDS"
  REST_RSS=$(rss_mb)
  echo "{\"kind\": \"rss\", \"idle\": $IDLE_RSS, \"soak\": $SOAK_RSS, \"rest\": $REST_RSS, \"soak_s\": $SOAK_SECONDS, \"rest_s\": $REST_SECONDS}" >> "$RESULTS"
fi

echo "-- carga no fim: $(cut -d' ' -f1-3 /proc/loadavg); trabalhos recebidos pelo simulador: $JOBS"
python3 - "$RESULTS" << 'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
inproc = {r["name"]: r["ms"] for r in rows if r["kind"] == "inproc"}
http = [r for r in rows if r["kind"] == "http"]
zi = {(r["size"], r["method"]): r for r in rows if r["kind"] == "zpl-image"}
f = lambda v, d=2: "-" if v is None else f"{v:.{d}f}"

print("\nEm processo (bench_label, ms por etiqueta)")
for name, ms in inproc.items():
    print(f"  {name.replace('BM_', ''):<44} {ms:8.3f}")

if zi:
    print("\nzpl-image no mesmo arquivo, um processo node (pngjs + rgbaToZ64 / rgbaToACS)")
    print(f"  {'tamanho':<10} {'método':<6} {'ms/etiqueta':>12} {'nosso (ms)':>11} {'razão':>7}")
    for (size, method), r in sorted(zi.items()):
        ours = inproc.get(f"BM_LabelPngToZpl/{size}_{'Z64' if method == 'Z64' else 'ASCII'}")
        ratio = r["ms_per_label"] / ours if ours else None
        print(f"  {size:<10} {method:<6} {r['ms_per_label']:12.2f} {f(ours, 3):>11} {f(ratio, 1):>6}x")

print("\nHTTP em loopback (wrk; etiqueta PNG 799x400 em multipart)")
print(f"  {'rota':<30} {'conexões':>8} {'p50 ms':>8} {'p99 ms':>8} {'req/s':>8} {'req':>7} {'não-2xx':>8}")
for r in http:
    note = " (orçamento de requisições atingido: req/s subestimado)" if r["budget_hit"] else ""
    if r["socket_errors"]:
        note += " erros: " + r["socket_errors"]
    print(f"  {r['path']:<30} {r['connections']:>8} {f(r['p50']):>8} {f(r['p99']):>8} {f(r['rps'], 0):>8} "
          f"{r['requests']:>7} {r['non2xx']:>8}{note}")

def http_p50(name, c):
    for r in http:
        if r["name"] == name and r["connections"] == c:
            return r["p50"]
conv, prn = http_p50("convert", 1), http_p50("print", 1)
batch = http_p50("batch20", 1)
print()
if conv and prn:
    print(f"  impressão / conversão (p50, 1 conexão): {prn / conv:.2f}")
if batch:
    print(f"  lote de 20 etiquetas: {batch:.1f} ms ({20000 / batch:.0f} etiquetas/s)")
if conv and ("799x400", "Z64") in zi:
    best = min(zi[("799x400", m)]["ms_per_label"] for m in ("Z64", "ACS") if ("799x400", m) in zi)
    print(f"  zpl-image em processo (melhor método) / nosso HTTP p50 1 conexão: {best / conv:.1f}x")
for r in rows:
    if r["kind"] == "rss":
        print(f"  memória residente: ociosa {r['idle']} MB, após {r['soak_s']} s a 16 conexões {r['soak']} MB, "
              f"{r['rest_s']} s depois {r['rest']} MB")
PY
