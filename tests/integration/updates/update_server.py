#!/usr/bin/env python3
"""A small HTTPS update server for the tests, on 127.0.0.1 only.

Everything it answers comes from DIR/config.json, read again for every request, so a test
can change the answers while the server runs:

  {"version":  {"status": 200, "body": "...", "delay": 0.0, "trickle": 0.0},
   "download": {"status": 200, "body": "..."},
   "manifest": {"status": 200, "body": "..."},
   "files":    {"NAME": {"status": 200, "length": true, "delay": 0.0,
                         "announce": N, "stall_after": N, "stall": 0.0}}}

POST (any path) answers the "version", "download" or "manifest" entry named by the form
field "action" ("length": false as for files); "trickle" sends its body one byte at a time, that many seconds apart.
GET /files/NAME serves DIR/files/NAME (404 when missing); with "length": false the body
goes without Content-Length and the connection closes at its end; "announce" sends that
Content-Length instead of the true one; "stall_after" bytes into the body the server
falls silent for "stall" seconds. Every request
is appended to DIR/requests.log as one JSON line (method, path, content type, form fields).
The chosen port is printed as "PORT <n>" once the server listens.
"""
import email.parser
import email.policy
import http.server
import json
import os
import ssl
import sys
import threading
import time

ROOT, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
LOCK = threading.Lock()


def config():
    try:
        with open(os.path.join(ROOT, "config.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def record(entry):
    with LOCK, open(os.path.join(ROOT, "requests.log"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, body, length=True, content_type="application/json", entry=None):
        entry = entry or {}
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length:
            self.send_header("Content-Length", str(entry.get("announce", len(body))))
        self.end_headers()
        self.wfile.flush()
        try:
            trickle = entry.get("trickle", 0)
            if trickle:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(trickle)
                return
            stall_after = entry.get("stall_after")
            if stall_after is not None:
                self.wfile.write(body[:stall_after])
                self.wfile.flush()
                time.sleep(entry.get("stall", 0))
                body = body[stall_after:]
            # Written in pieces so the client sees several chunks arrive.
            for start in range(0, len(body), 64 * 1024):
                self.wfile.write(body[start:start + 64 * 1024])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass  # the client gave up, as it should

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        ctype = self.headers.get("Content-Type", "")
        fields = {}
        if ctype.startswith("multipart/form-data"):
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + raw)
            for part in msg.iter_parts():
                name = part.get_param("name", header="content-disposition")
                fields[name] = part.get_payload(decode=True).decode("utf-8")
        record({"method": "POST", "path": self.path, "contentType": ctype, "fields": fields})
        entry = config().get(fields.get("action", ""), {"status": 404, "body": "{}"})
        time.sleep(entry.get("delay", 0))
        self._send(entry.get("status", 200), entry.get("body", "").encode("utf-8"), entry.get("length", True), entry=entry)

    def do_GET(self):
        record({"method": "GET", "path": self.path})
        name = self.path.rsplit("/", 1)[-1]
        entry = config().get("files", {}).get(name, {})
        path = os.path.join(ROOT, "files", name)
        if not self.path.startswith("/files/") or not os.path.isfile(path):
            self._send(404, b"not found", content_type="text/plain")
            return
        time.sleep(entry.get("delay", 0))
        with open(path, "rb") as f:
            body = f.read()
        self._send(entry.get("status", 200), body, entry.get("length", True), "application/octet-stream", entry)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
