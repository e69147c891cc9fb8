#!/usr/bin/env python3
"""Mixed load for bench/soak.sh: runs every kind of client at once against the agent on
127.0.0.1 for --seconds (or until --max-requests were made) and reports the agent's resident
memory and open descriptors every --report seconds, then the spread of both after the first
minute. Only loopback; every loop is bounded in time and in requests."""

import argparse
import base64
import json
import os
import random
import socket
import sys
import threading
import time
import zlib

from http_load import HOST, exchange, grey_png, health_ms, post


def png(width, height, seed):
    """A grey-scale PNG with a few black bars, made without any image library."""
    rnd = random.Random(seed)
    bars = [(rnd.randrange(width), rnd.randrange(1, max(2, width // 8))) for _ in range(6)]
    rows = []
    for y in range(height):
        row = bytearray(b"\xff" * width)
        if y % 7 < 5:
            for x0, w in bars:
                row[x0:x0 + w] = b"\x00" * len(row[x0:x0 + w])
        rows.append(b"\x00" + bytes(row))
    return grey_png(width, height, zlib.compress(b"".join(rows), 6))


class Stats:
    def __init__(self, max_requests):
        self.lock = threading.Lock()
        self.counts = {}
        self.requests = 0
        self.max_requests = max_requests
        self.health_ms = []

    def take(self):
        """One more request from the budget; False once it is used up."""
        with self.lock:
            if self.requests >= self.max_requests:
                return False
            self.requests += 1
            return True

    def note(self, kind, outcome):
        with self.lock:
            key = (kind, outcome)
            self.counts[key] = self.counts.get(key, 0) + 1

    def drain(self):
        with self.lock:
            counts, self.counts = self.counts, {}
            health, self.health_ms = self.health_ms, []
            return counts, health


def outcome_of(status):
    return str(status) if status else "sem resposta"


def worker(stop, stats, kind, make_request, port, pause):
    while not stop.is_set() and stats.take():
        try:
            status, _ = exchange(make_request(), port, timeout=30.0)
            stats.note(kind, outcome_of(status))
        except OSError as e:
            stats.note(kind, type(e).__name__)
        stop.wait(pause)


def stream_clients(stop, stats, port):
    """Status-stream clients coming and going: readers, clients that never read, and bursts
    past the client limit."""
    request = b"GET /printer/status/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"
    open_clients = []  # (socket, close_at, reads)
    rnd = random.Random(7)
    while not stop.is_set():
        now = time.monotonic()
        for client in [c for c in open_clients if c[1] <= now]:
            client[0].close()
            open_clients.remove(client)
        for sock, _, reads in open_clients:
            if reads:
                try:
                    sock.recv(65536)
                except OSError:
                    pass
        want = 30 if rnd.random() < 0.9 else 120  # now and then a burst past the limit
        while len(open_clients) < want and stats.take():
            try:
                s = socket.create_connection((HOST, port), timeout=5)
                s.setblocking(False)
                s.sendall(request)
                reads = rnd.random() < 0.5
                open_clients.append((s, now + rnd.uniform(2, 20), reads))
                stats.note("stream", "aberto")
            except OSError as e:
                stats.note("stream", type(e).__name__)
                break
        stop.wait(0.3)
    for client in open_clients:
        client[0].close()


def idle_connections(stop, stats, port):
    """Batches of connections that never send anything, held for a while, then dropped."""
    while not stop.is_set():
        held = []
        for _ in range(200):
            if not stats.take():
                break
            try:
                held.append(socket.create_connection((HOST, port), timeout=5))
            except OSError as e:
                stats.note("ociosa", type(e).__name__)
                break
        stats.note("ociosa", "abertas %d" % len(held))
        stop.wait(10)
        for s in held:
            s.close()
        stop.wait(5)


def malformed(stop, stats, port):
    garbage = [
        b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(64),           # a TLS hello
        b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",                 # head too big
        b"POST /convert/bmp-to-zpl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n\r\n",
        b"POST /print/multiple/label-to-printer-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n"
        b"Content-Type: application/json\r\nConnection: close\r\n\r\n{not json",
        b"POST /print/multiple/png-to-zpl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n"
        b"Connection: close\r\n\r\n\x1f\x8bnot gzip!!",
        b"BREW /pot HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        b"GET / HTTP/9.9\r\n\r\n",
        b"POST /convert/bmp-to-zpl HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    ]
    rnd = random.Random(3)
    while not stop.is_set() and stats.take():
        raw = rnd.choice(garbage)
        try:
            status, _ = exchange(raw, port, timeout=10)
            stats.note("malformada", outcome_of(status))
        except OSError as e:
            stats.note("malformada", type(e).__name__)
        stop.wait(0.05)


def trickle(stop, stats, port):
    """Bodies sent a few bytes at a time, far below any sane rate."""
    while not stop.is_set() and stats.take():
        try:
            s = socket.create_connection((HOST, port), timeout=60)
            s.sendall(b"POST /convert/bmp-to-zpl HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")
            started = time.monotonic()
            answer = b""
            s.settimeout(1.0)
            while not stop.is_set() and time.monotonic() - started < 60:
                try:
                    s.sendall(b"x")
                except OSError:
                    break
                try:
                    answer = s.recv(4096)  # the answer, or the end of the connection
                    break
                except socket.timeout:
                    continue
                except OSError:
                    break
            outcome = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.") else "cortada"
            stats.note("lenta", outcome)
            s.close()
        except OSError as e:
            stats.note("lenta", type(e).__name__)
        stop.wait(0.5)


def health(stop, stats, port):
    while not stop.is_set():
        elapsed = health_ms(port)
        with stats.lock:
            stats.health_ms.append(elapsed)
        stop.wait(0.5)


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--port", type=int, default=9999)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--max-requests", type=int, default=400000)
    parser.add_argument("--report", type=float, default=30)
    args = parser.parse_args()

    label = png(799, 400, 1)
    big = png(4000, 4000, 2)  # 16 megapixels: conversions that need a good share of the memory budget
    boundary = b"----soak-boundary"
    multipart = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"bmp_file\"; filename=\"l.png\"\r\n"
                 b"Content-Type: image/png\r\n\r\n" + label + b"\r\n--" + boundary + b"--\r\n")
    batch = json.dumps({"images": [base64.b64encode(png(400, 200, 10 + i)).decode() for i in range(3)],
                        "metadata": {"pageSizeMm": {"width": 50, "height": 25}}}).encode()
    counter = {"n": 0}

    def conversion():
        counter["n"] += 1
        if counter["n"] % 10 == 0:
            return post(b"/convert/bmp-to-zpl", big)
        return post(b"/convert/bmp-to-zpl", multipart, b"multipart/form-data; boundary=" + boundary)

    port = args.port
    stats = Stats(args.max_requests)
    stop = threading.Event()
    threads = [
        threading.Thread(target=worker, args=(stop, stats, "conversão", conversion, port, 0.05)),
        threading.Thread(target=worker, args=(stop, stats, "conversão", conversion, port, 0.05)),
        threading.Thread(target=worker, args=(stop, stats, "impressão", lambda: post(b"/print/bmp-to-zpl", label), port, 0.3)),
        threading.Thread(target=worker, args=(stop, stats, "lote", lambda: post(b"/print/multiple/label-to-printer-code", batch,
                                                                              b"application/json"), port, 1.0)),
        threading.Thread(target=stream_clients, args=(stop, stats, port)),
        threading.Thread(target=idle_connections, args=(stop, stats, port)),
        threading.Thread(target=malformed, args=(stop, stats, port)),
        threading.Thread(target=trickle, args=(stop, stats, port)),
        threading.Thread(target=health, args=(stop, stats, port)),
    ]
    for t in threads:
        t.daemon = True
        t.start()

    print("-- soak: %ds de carga mista, relatório a cada %ds (até %d requisições)" % (args.seconds, args.report, args.max_requests))
    print("%7s %9s %6s %9s %12s  %s" % ("tempo", "RSS (MB)", "fds", "req", "health máx", "respostas no intervalo"))
    samples = []
    started = time.monotonic()
    next_report = started + args.report
    alive = True
    while True:
        now = time.monotonic()
        if now >= started + args.seconds or stats.requests >= args.max_requests:
            break
        if now < next_report:
            time.sleep(min(0.5, next_report - now))
            continue
        next_report += args.report
        try:
            rss, fds = resident_mb(args.pid), descriptors(args.pid)
        except OSError:
            alive = False
            break
        counts, health_ms = stats.drain()
        t = now - started
        samples.append((t, rss, fds))
        summary = ", ".join("%s %s=%d" % (k, o, n) for (k, o), n in sorted(counts.items()))
        worst = max(health_ms) if health_ms else float("nan")
        print("%6.0fs %9.1f %6d %9d %10.0fms  %s" % (t, rss, fds, stats.requests, worst, summary))
        sys.stdout.flush()
    stop.set()
    if stats.requests >= args.max_requests:
        print("   (orçamento de %d requisições atingido antes do tempo)" % args.max_requests)
    if not alive:
        print("soak: o agente não está mais rodando")
        sys.exit(1)
    settled = [s for s in samples if s[0] >= 60]
    if settled:
        rss = [s[1] for s in settled]
        fds = [s[2] for s in settled]
        print("-- depois do primeiro minuto: RSS %.1f–%.1f MB (variação %.1f MB), descritores %d–%d"
              % (min(rss), max(rss), max(rss) - min(rss), min(fds), max(fds)))
    for t in threads:
        t.join(timeout=15)


if __name__ == "__main__":
    main()
