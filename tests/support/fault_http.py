#!/usr/bin/env python3
"""A small HTTP server for the download tests: the answers a real web server
will not give on demand (a stall in the middle of a body, no length, error
pages of a chosen size, a body held back until the test says so), and a
record of every request exactly as it arrived.

Usage: fault_http.py DIR [UPSTREAM_PORT [PORT]]

Listens on 127.0.0.1 on PORT, or on a free port when none is given (or 0),
and writes the port to DIR/port once it accepts connections. Every request is stored as DIR/requests/NNN.head (the
request line and headers as received) and NNN.body. Every answer closes the
connection.

Paths (the method does not matter, so the OTA POST reaches the same routes):
  /ok/N             200, N pattern bytes, with Content-Length
  /status/C/N       status C, N pattern bytes, with Content-Length
  /nolength/N/K     200 without Content-Length: K bytes, then a stall until
                    the client leaves; a request with Range gets the rest as
                    206 (still without a length) and the connection closes
  /pause/N/K        200, N bytes with Content-Length: K bytes, then nothing
                    until /release is requested, then the rest
  /release          200, empty; lets every paused answer go on
  /stall/K/PATH     first request of this route: PATH from the upstream web server, cut
                    after K body bytes and stalled until the client leaves;
                    requests with Range are relayed to the upstream as they
                    are
  /relay/PATH       PATH from the upstream, relayed as it is (with the
                    request's body)

The pattern byte at offset i is (i * 7 + i // 251) % 256, so that a test can
check every byte it got, and where it landed in the file.
"""

import os
import re
import select
import socket
import socketserver
import sys
import threading
import time

STALL_CAP = 300.0  # seconds a stall lasts at most, client or no client
PAUSE_CAP = 120.0

DIR = sys.argv[1]
UPSTREAM = int(sys.argv[2]) if len(sys.argv) > 2 else 0
PORT = int(sys.argv[3]) if len(sys.argv) > 3 else 0
REQ_DIR = os.path.join(DIR, "requests")
os.makedirs(REQ_DIR, exist_ok=True)

released = threading.Event()
counter_lock = threading.Lock()
counter = [0]
stall_seen = set()
stall_lock = threading.Lock()


def pattern(start, count):
    return bytes(((i * 7 + i // 251) % 256) for i in range(start, start + count))


def record(head, body):
    with counter_lock:
        counter[0] += 1
        n = counter[0]
    base = os.path.join(REQ_DIR, "%03d" % n)
    with open(base + ".body.tmp", "wb") as f:
        f.write(body)
    os.rename(base + ".body.tmp", base + ".body")
    with open(base + ".head.tmp", "wb") as f:
        f.write(head)
    os.rename(base + ".head.tmp", base + ".head")


def wait_client_gone(sock, cap):
    """Sends nothing until the client closes its end (or cap seconds)."""
    end = time.monotonic() + cap
    while time.monotonic() < end:
        r, _, _ = select.select([sock], [], [], 0.2)
        if r:
            try:
                if not sock.recv(65536):
                    return
            except OSError:
                return


class Handler(socketserver.BaseRequestHandler):
    def read_request(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        head += b"\r\n\r\n"
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0") or 0)
        while len(rest) < length:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            rest += chunk
        return method, target, headers, head, rest[:length]

    def send(self, data):
        try:
            self.request.sendall(data)
            return True
        except OSError:
            return False

    def answer(self, code, body, length=True, extra=""):
        reason = {200: "OK", 206: "Partial Content", 404: "Not Found",
                  500: "Internal Server Error"}.get(code, "Status")
        head = "HTTP/1.1 %d %s\r\nConnection: close\r\n" % (code, reason)
        head += "Content-Type: application/octet-stream\r\n"
        if length:
            head += "Content-Length: %d\r\n" % len(body)
        head += extra + "\r\n"
        self.send(head.encode() + body)

    def upstream(self, head, cut=None):
        """Relays the request to the upstream web server; with cut, stops
        after that many body bytes and stalls."""
        up = socket.create_connection(("127.0.0.1", UPSTREAM))
        try:
            up.sendall(head)
            buf = b""
            body_seen = None
            while True:
                chunk = up.recv(65536)
                if not chunk:
                    break
                if cut is None:
                    if not self.send(chunk):
                        return
                    continue
                buf += chunk
                if body_seen is None:
                    if b"\r\n\r\n" not in buf:
                        continue
                    h, rest = buf.split(b"\r\n\r\n", 1)
                    if not self.send(h + b"\r\n\r\n"):
                        return
                    buf = rest
                    body_seen = 0
                take = min(len(buf), cut - body_seen)
                if take > 0 and not self.send(buf[:take]):
                    return
                body_seen += take
                buf = b""
                if body_seen >= cut:
                    wait_client_gone(self.request, STALL_CAP)
                    return
        finally:
            up.close()

    def handle(self):
        req = self.read_request()
        if req is None:
            return
        method, target, headers, head, body = req
        record(head, body)
        rng = headers.get("range")
        start = 0
        if rng:
            m = re.match(r"bytes=(\d+)-", rng)
            if m:
                start = int(m.group(1))
        parts = target.split("?", 1)[0].strip("/").split("/")
        kind = parts[0]

        if kind == "ok":
            self.answer(200, pattern(0, int(parts[1])))
        elif kind == "status":
            self.answer(int(parts[1]), pattern(0, int(parts[2])))
        elif kind == "release":
            released.set()
            self.answer(200, b"")
        elif kind == "pause":
            total, first = int(parts[1]), int(parts[2])
            head = ("HTTP/1.1 200 OK\r\nConnection: close\r\n"
                    "Content-Length: %d\r\n\r\n" % total).encode()
            if not self.send(head + pattern(0, first)):
                return
            released.wait(PAUSE_CAP)
            self.send(pattern(first, total - first))
        elif kind == "nolength":
            total, first = int(parts[1]), int(parts[2])
            if rng:
                self.answer(206, pattern(start, total - start), length=False,
                            extra="Content-Range: bytes %d-%d/*\r\n" % (start, total - 1))
            else:
                if not self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                 pattern(0, first)):
                    return
                wait_client_gone(self.request, STALL_CAP)
        elif kind == "stall":
            cut = int(parts[1])
            path = "/" + "/".join(parts[2:])
            fwd = head.replace(target.encode(), path.encode(), 1)
            key = "/".join(parts[:2]) + path
            with stall_lock:
                first = key not in stall_seen
                stall_seen.add(key)
            if first and not rng:
                self.upstream(fwd, cut)
            else:
                self.upstream(fwd)
        elif kind == "relay":
            path = "/" + "/".join(parts[1:])
            self.upstream(head.replace(target.encode(), path.encode(), 1) + body)
        else:
            self.answer(404, b"no such route\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    srv = Server(("127.0.0.1", PORT), Handler)
    port = srv.server_address[1]
    tmp = os.path.join(DIR, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(DIR, "port"))
    srv.serve_forever()


if __name__ == "__main__":
    main()
