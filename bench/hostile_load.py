#!/usr/bin/env python3
"""Hostile scenarios for bench/hostile.sh, one after another against the agent on 127.0.0.1:
parallel 64-megapixel uploads, thousands of status-stream clients that never read, more
connections than the agent's descriptor limit, a batch of 500 000 entries and bodies that
trickle in. For each: what the clients got, the agent's peak resident memory and
descriptors, and the slowest "/health" answer meanwhile. Bounded in count and time."""

import argparse
import json
import multiprocessing
import os
import resource
import socket
import threading
import time
import zlib

from http_load import HOST, exchange, grey_png, health_ms


def big_png(side):
    """A side x side grey PNG, white with a few black bars: tiny on the wire, huge decoded."""
    white = b"\x00" + b"\xff" * side
    bar = b"\x00" + (b"\x00" * 64 + b"\xff" * 192) * (side // 256) + b"\xff" * (side % 256)
    compressor = zlib.compressobj(9)
    chunks = []
    for y in range(side):
        chunks.append(compressor.compress(bar if (y // 512) % 2 == 0 and y % 512 < 32 else white))
    chunks.append(compressor.flush())
    return grey_png(side, side, b"".join(chunks))


def _time_health(port, stop, out):
    times = []
    while not stop.is_set():
        times.append(health_ms(port))
        stop.wait(0.1)
    out.send(times)


class Probe:
    """Samples the agent (resident memory, descriptors) and "/health" in the background."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port
        self.stop = threading.Event()
        self.max_fds = 0
        self.health = []
        self.alive = True
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # resets the peak resident memory
        self.threads = [threading.Thread(target=self._sample)]
        for t in self.threads:
            t.daemon = True
            t.start()
        # "/health" is timed from a process of its own: in this one the load threads hold the
        # interpreter lock, and their pauses would be blamed on the agent.
        self.health_stop = multiprocessing.Event()
        self.health_out, health_in = multiprocessing.Pipe(duplex=False)
        self.health_process = multiprocessing.Process(target=_time_health, args=(port, self.health_stop, health_in), daemon=True)
        self.health_process.start()

    def _sample(self):
        while not self.stop.is_set():
            try:
                self.max_fds = max(self.max_fds, len(os.listdir("/proc/%d/fd" % self.pid)))
            except OSError:
                self.alive = False
                return
            self.stop.wait(0.05)

    def finish(self):
        self.stop.set()
        self.health_stop.set()
        for t in self.threads:
            t.join()
        self.health = self.health_out.recv()
        self.health_process.join()
        peak = 0.0
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = int(line.split()[1]) / 1024.0
        except OSError:
            self.alive = False
        worst = max(self.health) if self.health else float("nan")
        failed = sum(1 for h in self.health if h == float("inf"))
        return peak, self.max_fds, worst, failed, len(self.health)


def report(name, outcome, probe):
    peak, fds, worst, failed, probes = probe.finish()
    slow = sum(1 for h in probe.health if 100 < h < float("inf"))
    health = "%.0f ms" % worst if failed == 0 else "%d de %d sem resposta" % (failed, probes)
    health += " (%d de %d acima de 100 ms)" % (slow, probes)
    print("| %s | %s | %.0f MB | %d | %s | %s |" % (name, outcome, peak, fds, health, "vivo" if probe.alive else "MORTO"))
    return worst if failed == 0 else float("inf")


def uploads(port, pid, count):
    image = big_png(8192)
    raw = (b"POST /convert/bmp-to-zpl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
           b"Content-Length: " + str(len(image)).encode() + b"\r\n\r\n" + image)
    probe = Probe(pid, port)
    results = []
    started = time.monotonic()

    def one():
        try:
            results.append(exchange(raw, port)[0])
        except OSError:
            results.append(0)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - started
    summary = ", ".join("%d× %s" % (results.count(s), s or "sem resposta") for s in sorted(set(results)))
    return report("%d uploads paralelos de PNG 64 MP (%d KB)" % (count, len(image) // 1024), "%s em %.0f s" % (summary, took),
                  probe)


def silent_streams(port, pid, count):
    probe = Probe(pid, port)
    request = b"GET /printer/status/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection((HOST, port), timeout=5)
            s.sendall(request)
            socks.append(s)
        except OSError:
            break
    time.sleep(20)  # the clients sit there, never reading
    streams = 0
    refused = 0
    for s in socks:
        s.setblocking(False)
        try:
            head = s.recv(200)
        except OSError:
            head = b""
        if head.startswith(b"HTTP/1.1 200"):
            streams += 1
        elif head.startswith(b"HTTP/1.1 503"):
            refused += 1
    for s in socks:
        s.close()
    report("%d clientes de stream que não leem" % len(socks),
           "%d servidos, %d recusados com 503, %d fechados sem resposta" % (streams, refused, len(socks) - streams - refused),
           probe)
    time.sleep(3)
    fds_after = len(os.listdir("/proc/%d/fd" % pid))
    print("|   depois que saíram | | | %d | | |" % fds_after)


def connection_flood(port, pid, count):
    probe = Probe(pid, port)
    socks = []
    for _ in range(count):
        try:
            socks.append(socket.create_connection((HOST, port), timeout=5))
        except OSError:
            break
    time.sleep(5)
    status, _ = exchange(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", port, timeout=10)
    for s in socks:
        s.close()
    report("%d conexões ociosas (limite de descritores %d)" % (len(socks), limit_of(pid)),
           "health durante a inundação: %s" % (status or "sem resposta"), probe)


def big_batch(port, pid, entries, gzip):
    body = b'{"images":[' + b",".join([b'"AA=="'] * entries) + b"]}"
    extra = b""
    if gzip:
        compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
        body = compressor.compress(body) + compressor.flush()
        extra = b"Content-Encoding: gzip\r\n"
    raw = (b"POST /print/multiple/label-to-printer-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra
           + b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    probe = Probe(pid, port)
    started = time.monotonic()
    status, answer = exchange(raw, port)
    took = (time.monotonic() - started) * 1000
    message = json.loads(answer or b"{}").get("message", "")
    report("lote de %d entradas%s (%d KB)" % (entries, " gzip" if gzip else "", len(body) // 1024),
           "%s em %.0f ms: %s" % (status, took, message), probe)


def trickle(port, pid, count):
    probe = Probe(pid, port)
    socks = []
    for _ in range(count):
        s = socket.create_connection((HOST, port), timeout=5)
        s.sendall(b"POST /convert/bmp-to-zpl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n")
        socks.append(s)
    started = time.monotonic()
    cut = 0
    while time.monotonic() - started < 40 and cut < len(socks):
        for s in socks:
            try:
                s.send(b"x")
            except OSError:
                pass
        time.sleep(1)
        cut = 0
        for s in socks:
            s.setblocking(False)
            try:
                data = s.recv(100)
                cut += 1 if (data == b"" or b" 408 " in data) else 0
            except BlockingIOError:
                pass
            except OSError:
                cut += 1
            s.setblocking(True)
    took = time.monotonic() - started
    for s in socks:
        s.close()
    report("%d corpos a 1 byte/s" % count, "%d cortados (408) em %.0f s" % (cut, took), probe)


def pipeline(port, pid, count):
    """`count` pipelined GET /api/info on one connection whose answers are never read."""
    probe = Probe(pid, port)
    s = socket.create_connection((HOST, port), timeout=5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    data = b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * count
    sent = 0
    started = time.monotonic()
    while sent < len(data) and time.monotonic() - started < 20:
        try:
            sent += s.send(data[sent:sent + 65536])
        except BlockingIOError:
            time.sleep(0.05)
    time.sleep(10)  # the client sits there, never reading
    s.close()
    report("%d GETs em pipeline sem ler as respostas" % count, "%d KB enviados de %d KB" % (sent // 1024, len(data) // 1024),
           probe)


def gzip_numbers(port, pid, numbers):
    """A batch whose gzip body inflates to {"images":[],"x":[0,0,...]}."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts = [compressor.compress(b'{"images":[],"x":[0')]
    block = b",0" * (1 << 20)
    for _ in range(numbers >> 20):
        parts.append(compressor.compress(block))
    parts.append(compressor.compress(b"]}"))
    parts.append(compressor.flush())
    body = b"".join(parts)
    raw = (b"POST /print/multiple/label-to-printer-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Encoding: gzip\r\nConnection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    probe = Probe(pid, port)
    started = time.monotonic()
    status, answer = exchange(raw, port)
    took = time.monotonic() - started
    report("gzip de %d M números (%d KB)" % (numbers >> 20, len(body) // 1024), "%s em %.1f s: %s" % (status, took, answer[:80].decode(errors="replace")),
           probe)


def huge_label(port, pid, pages):
    """A batch of tiny BMPs for a 1000 x 1000 mm label (the agent needs a default printer)."""
    import base64
    import struct
    row = b"\xff" * 30 + b"\x00\x00"
    bmp = (b"BM" + struct.pack("<IHHI", 54 + len(row) * 10, 0, 0, 54) + struct.pack("<IiiHHIIiiII", 40, 10, 10, 1, 24, 0, len(row) * 10, 2835, 2835, 0, 0)
           + row * 10)
    image = "data:image/bmp;base64," + base64.b64encode(bmp).decode()
    body = json.dumps({"images": [image] * pages, "metadata": {"pageSizeMm": {"width": 1000, "height": 1000}}}).encode()
    raw = (b"POST /print/multiple/label-to-printer-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    probe = Probe(pid, port)
    started = time.monotonic()
    status, answer = exchange(raw, port)
    took = time.monotonic() - started
    report("lote de %d BMPs 10 x 10 para etiqueta de 1000 x 1000 mm" % pages,
           "%s em %.1f s: %s" % (status, took, answer[:90].decode(errors="replace")), probe)
    time.sleep(2)
    small = grey_png(64, 32, zlib.compress((b"\x00" + b"\xff" * 64) * 32))
    started = time.monotonic()
    status, _ = exchange(b"POST /convert/bmp-to-zpl HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
                         + str(len(small)).encode() + b"\r\n\r\n" + small, port)
    print("|   conversão 64 x 32 logo depois | %s em %.0f ms | | | | |" % (status, (time.monotonic() - started) * 1000))


def inflate_bomb(port, pid, gib):
    """A 1 x 1 PNG whose image data inflates to `gib` GiB of zeros."""
    compressor = zlib.compressobj(9)
    zeros = b"\x00" * (1 << 26)
    parts = [compressor.compress(zeros) for _ in range(gib * 16)]
    parts.append(compressor.flush())
    png = grey_png(1, 1, b"".join(parts))
    raw = (b"POST /convert/bmp-to-zpl HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
           + str(len(png)).encode() + b"\r\n\r\n" + png)
    probe = Probe(pid, port)
    started = time.monotonic()
    status, _ = exchange(raw, port)
    report("PNG 1 x 1 com %d GiB de zeros (%d KB)" % (gib, len(png) // 1024), "%s em %.1f s" % (status, time.monotonic() - started), probe)


def ghost_peers(port, pid, count, extras_bytes):
    """`count` node ids that say hello once with `extras_bytes` of extras, then go quiet."""
    probe = Probe(pid, port)
    note = "x" * extras_bytes
    answers = {}
    s = None
    for i in range(count):
        body = json.dumps({"nodeId": "ghost-%d" % i, "extras": {"note": note}}).encode()
        raw = (b"POST /cluster/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
               + str(len(body)).encode() + b"\r\n\r\n" + body)
        status, _ = exchange(raw, port)
        answers[status] = answers.get(status, 0) + 1
    time.sleep(20)  # past the peers' time-out
    started = time.monotonic()
    status, answer = exchange(b"GET /cluster/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", port)
    took = (time.monotonic() - started) * 1000
    summary = ", ".join("%d× %s" % (n, st) for st, n in sorted(answers.items()))
    report("%d peers fantasmas com %d KB de extras" % (count, extras_bytes // 1024),
           "%s; /cluster/status depois: %s, %d KB em %.0f ms" % (summary, status, len(answer) // 1024, took), probe)


def limit_of(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--port", type=int, default=9999)
    parser.add_argument("--streams", type=int, default=5000)
    parser.add_argument("--only", choices=["uploads", "streams", "flood", "batch", "trickle", "pipeline", "numbers", "label",
                                           "bomb", "ghosts"],
                        help="run only this scenario")
    parser.add_argument("--health-limit-ms", type=float, default=500.0,
                        help="slowest /health allowed during the uploads (the conversions must not hold the event loop)")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def wanted(name):
        return args.only in (None, name)

    print("| cenário | resultado | pico RSS | pico fds | health mais lento | agente |")
    print("|---|---|---|---|---|---|")
    worst_upload_health = uploads(args.port, args.pid, 8) if wanted("uploads") else None
    if wanted("streams"):
        silent_streams(args.port, args.pid, args.streams)
    if wanted("flood"):
        connection_flood(args.port, args.pid, 1100)
    if wanted("batch"):
        big_batch(args.port, args.pid, 500000, False)
        big_batch(args.port, args.pid, 2000000, True)
    if wanted("trickle"):
        trickle(args.port, args.pid, 200)
    if wanted("pipeline"):
        pipeline(args.port, args.pid, 30000)
    if wanted("numbers"):
        gzip_numbers(args.port, args.pid, 125 << 20)
    if wanted("label"):
        huge_label(args.port, args.pid, 24)
    if wanted("bomb"):
        inflate_bomb(args.port, args.pid, 1)
    if wanted("ghosts"):
        ghost_peers(args.port, args.pid, 10000, 3 * 1024)
    if worst_upload_health is None:
        return
    if worst_upload_health > args.health_limit_ms:
        print("FALHOU: /health levou %.0f ms durante os uploads (limite %.0f ms)" % (worst_upload_health, args.health_limit_ms))
        raise SystemExit(1)
    print("ok: /health em até %.0f ms durante os uploads (limite %.0f ms)" % (worst_upload_health, args.health_limit_ms))


if __name__ == "__main__":
    main()
