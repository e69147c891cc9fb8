#!/usr/bin/env bash
# A batch of label images on its way to the printer: how long from the request until the
# printer simulator holds every label. A 100-label batch (the 799 x 400 label PNG of
# brevindo-bench-fixtures, BENCH_BATCH_LABELS to change) goes to
# "/print/multiple/label-to-printer-code"; the leader's queue prints the pages one after
# another. Prints the request's answer time, the time until the last label arrived, and
# labels per second; BENCH_BATCH_RUNS runs (default 3), inside a private network namespace.
#
# Pass the build to measure; running it on two builds (before and after a change) in the
# same sitting gives comparable numbers on a shared machine.
#
#   bash bench/batch_road.sh [BUILD_DIR]          (BUILD_DIR defaults to build; absolute or
#                                                   relative to the repository)
set -euo pipefail
BUILD_DIR="${1:-build}"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
case "$BUILD_DIR" in
  /*) BIN="$BUILD_DIR/bin" ;;
  *) BIN="$ROOT/$BUILD_DIR/bin" ;;
esac
# The fixtures program comes from this tree's build when the measured one has none.
FIXTURES="$BIN/brevindo-bench-fixtures"
[ -x "$FIXTURES" ] || FIXTURES="$ROOT/build/bin/brevindo-bench-fixtures"

source "$ROOT/bench/lib/netns.sh"
bench_require batch_road "python3 unshare ip" "brevindo brevindo-printer-sim"
bench_enter_netns "$0" "$@"
LABELS="${BENCH_BATCH_LABELS:-100}"
RUNS="${BENCH_BATCH_RUNS:-3}"
SIM_PORT=19101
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

echo "-- build: $BIN; $(nproc) núcleos, carga no início: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -x "$FIXTURES" ]; then
  "$FIXTURES" "$WORK" > /dev/null
else
  # No fixtures program: a plain label PNG drawn here.
  python3 - "$WORK/label_799x400.png" << 'PY'
import struct, sys, zlib
w, h = 799, 400
rows = b"".join(b"\x00" + bytes((0 if (x // 40 + y // 40) % 2 else 255) for x in range(w)) for y in range(h))
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
fi

"$BIN/brevindo-printer-sim" --port "$SIM_PORT" --out "$WORK/jobs" > "$WORK/sim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done
"$BIN/brevindo" printers add-network 127.0.0.1 "$SIM_PORT" --name "Simulador" --brand Zebra --model ZT230 > /dev/null 2>&1 \
  || { echo "batch_road: o simulador não aceitou a conexão"; exit 1; }
"$BIN/brevindo" printers set-default "127.0.0.1:$SIM_PORT" > /dev/null 2>&1 \
  || { echo "batch_road: não foi possível definir a impressora padrão"; exit 1; }
"$BIN/brevindo" --background > "$WORK/agent.log" 2>&1 &
PIDS+=($!)

python3 - "$WORK" "$API" "$LABELS" "$RUNS" << 'PY'
import base64, json, os, sys, time, urllib.request
work, api, labels, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
for _ in range(300):
    try:
        urllib.request.urlopen(api + "/health", timeout=1)
        break
    except Exception:
        time.sleep(0.1)
png = base64.b64encode(open(os.path.join(work, "label_799x400.png"), "rb").read()).decode()
jobs_dir = os.path.join(work, "jobs")
def jobs():
    try:
        return sum(1 for n in os.listdir(jobs_dir) if n.startswith("job-"))
    except FileNotFoundError:
        return 0
results = []
for run in range(runs):
    # Every page is a job of its own (the job identifier names the page), same image or not.
    body = json.dumps({"images": [png] * labels,
                       "metadata": {"pageSizeMm": {"width": 100, "height": 50}}}).encode()
    before = jobs()
    req = urllib.request.Request(api + "/print/multiple/label-to-printer-code", data=body,
                                 headers={"Content-Type": "application/json"}, method="POST")
    start = time.monotonic()
    with urllib.request.urlopen(req, timeout=120) as r:
        answer = json.loads(r.read())
    answered = time.monotonic() - start
    deadline = start + 120
    while jobs() < before + labels and time.monotonic() < deadline:
        time.sleep(0.005)
    done = time.monotonic() - start
    got = jobs() - before
    results.append((answered, done, got))
    print(f"  execução {run + 1}: resposta em {answered * 1000:.0f} ms ({answer.get('pagesReceived')} páginas), "
          f"{got}/{labels} etiquetas na impressora em {done:.2f} s ({got / done:.0f} etiquetas/s)")
best = min(r[1] for r in results)
print(f"\nLote de {labels} etiquetas até a impressora (simulador, loopback): melhor {best:.2f} s, "
      f"{best * 1000 / labels:.1f} ms por etiqueta")
PY
echo "-- carga no fim: $(cut -d' ' -f1-3 /proc/loadavg)"
