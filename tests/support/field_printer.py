#!/usr/bin/env python3
"""A network label printer as it stands in the field, for the discovery tests.

    field_printer.py --host IP [--raw PORT] [--hi TEXT] [--web PORT]
                     [--snmp-name NAME] [--snmp-descr TEXT] [--snmp-device TEXT]
                     [--community public]

--raw      raw printing port (9100): takes jobs; "~HI" is answered with <STX>TEXT<ETX><CR><LF>
           when --hi is given, and ignored otherwise
--web      a port serving a small status page over HTTP (what printers open on 80)
--snmp-*   an SNMP v2c agent on UDP 161 answering GET for sysName.0, sysDescr.0 and
           hrDeviceDescr.1 (noSuchObject for anything else); requests with another
           community are dropped without an answer, as agents do
Prints "listening" once every port is open; stops on SIGTERM.
"""
import argparse
import selectors
import signal
import socket
import sys

SYS_DESCR = (1, 3, 6, 1, 2, 1, 1, 1, 0)
SYS_NAME = (1, 3, 6, 1, 2, 1, 1, 5, 0)
HR_DEVICE_DESCR_1 = (1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 3, 1)


def read_tlv(data, pos):
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > len(data):
        raise ValueError("truncated")
    return tag, data[pos:pos + length], pos + length


def children(data):
    pos, out = 0, []
    while pos < len(data):
        tag, value, pos = read_tlv(data, pos)
        out.append((tag, value))
    return out


def decode_oid(body):
    arcs, value = [], 0
    for b in body:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(value)
            value = 0
    first = arcs[0]
    top = 0 if first < 40 else 1 if first < 80 else 2
    return tuple([top, first - 40 * top] + arcs[1:])


def encode_length(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def tlv(tag, value):
    return bytes([tag]) + encode_length(len(value)) + value


def encode_int(n):
    return tlv(0x02, n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big", signed=True))


def encode_oid(arcs):
    out = bytearray()
    for i, arc in enumerate([arcs[0] * 40 + arcs[1]] + list(arcs[2:])):
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.insert(0, 0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(chunk)
    return tlv(0x06, bytes(out))


def snmp_answer(request, community, values):
    tag, message, _ = read_tlv(request, 0)
    version, comm, pdu = children(message)
    if tag != 0x30 or version[1] != b"\x01" or comm[1] != community or pdu[0] != 0xA0:
        return None
    request_id, _, _, bindings = children(pdu[1])
    answers = b""
    for _, binding in children(bindings[1]):
        oid = decode_oid(children(binding)[0][1])
        value = tlv(0x04, values[oid].encode()) if oid in values else b"\x80\x00"
        answers += tlv(0x30, encode_oid(oid) + value)
    body = tlv(0x02, request_id[1]) + encode_int(0) + encode_int(0) + tlv(0x30, answers)
    return tlv(0x30, encode_int(1) + tlv(0x04, community) + tlv(0xA2, body))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--raw", type=int)
    parser.add_argument("--hi")
    parser.add_argument("--web", type=int)
    parser.add_argument("--snmp-name")
    parser.add_argument("--snmp-descr")
    parser.add_argument("--snmp-device")
    parser.add_argument("--community", default="public")
    args = parser.parse_args()

    selector = selectors.DefaultSelector()
    listeners = {}
    for port, kind in ((args.raw, "raw"), (args.web, "web")):
        if port:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((args.host, port))
            s.listen(64)
            listeners[s] = kind
            selector.register(s, selectors.EVENT_READ, ("listen", kind))
    values = {}
    if args.snmp_name is not None:
        values[SYS_NAME] = args.snmp_name
    if args.snmp_descr is not None:
        values[SYS_DESCR] = args.snmp_descr
    if args.snmp_device is not None:
        values[HR_DEVICE_DESCR_1] = args.snmp_device
    if values:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind((args.host, 161))
        selector.register(udp, selectors.EVENT_READ, ("snmp", None))

    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    print("listening", flush=True)
    while running[0]:
        for key, _ in selector.select(timeout=0.2):
            what, kind = key.data
            sock = key.fileobj
            if what == "listen":
                conn, _ = sock.accept()
                conn.setblocking(False)
                selector.register(conn, selectors.EVENT_READ, ("conn", kind))
            elif what == "snmp":
                datagram, peer = sock.recvfrom(65536)
                try:
                    answer = snmp_answer(datagram, args.community.encode(), values)
                except (ValueError, IndexError):
                    answer = None
                if answer:
                    sock.sendto(answer, peer)
            else:
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    selector.unregister(sock)
                    sock.close()
                    continue
                if kind == "raw" and b"~HI" in data and args.hi:
                    sock.sendall(b"\x02" + args.hi.encode() + b"\x03\r\n")
                elif kind == "web" and b"\r\n\r\n" in data:
                    page = b"<html><body>Status: OK</body></html>"
                    sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(page) + page)
                    selector.unregister(sock)
                    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
