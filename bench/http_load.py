"""What the load scripts (hostile_load.py, soak_load.py) share: one HTTP/1.1 exchange over a
fresh loopback connection, a timed "/health", and the PNG container their generated pictures go in. Standard
library only."""

import socket
import struct
import time
import zlib

HOST = "127.0.0.1"


def exchange(raw, port, timeout=120.0):
    """Sends `raw` on a new connection to HOST:port and reads one response; answers
    (status, body), with status 0 when no HTTP answer came. Socket errors are raised."""
    s = socket.create_connection((HOST, port), timeout=timeout)
    try:
        s.sendall(raw)
        data = b""
        while b"\r\n\r\n" not in data:
            part = s.recv(65536)
            if not part:
                break
            data += part
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1."):
            return 0, b""
        status = int(head.split(b" ", 2)[1])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            part = s.recv(65536)
            if not part:
                break
            body += part
        return status, body
    finally:
        s.close()


def health_ms(port):
    """Milliseconds until "/health" answered 200 on a new connection; infinity when it did
    not (no answer within 10 s, an error, another status)."""
    raw = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    started = time.monotonic()
    try:
        status, _ = exchange(raw, port, timeout=10)
    except OSError:
        status = 0
    return (time.monotonic() - started) * 1000 if status == 200 else float("inf")


def post(path, body, content_type=b"application/octet-stream", extra=b""):
    """A complete POST request for `path` that closes the connection after the answer."""
    return (b"POST " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type + b"\r\n" + extra
            + b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def grey_png(width, height, idat):
    """An 8-bit grey-scale PNG of width x height around `idat`, the zlib-compressed rows
    (each row a filter byte and `width` samples)."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
