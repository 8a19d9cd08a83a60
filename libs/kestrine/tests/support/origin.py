#!/usr/bin/python3
"""A small origin server for the engine's tests. Prints its port on the first line.

Paths: /echo (default) answers what it received as JSON; /count reads the body and answers its
length; /stream?n=N[&chunked=1[&trailer=1]] sends N bytes; /slow?ms=M answers after M ms; /headers answers
with mixed-case header names; /once answers without announcing a close, then closes;
/pattern?n=N[&piece=P][&pause=MS][&cut=C] sends N bytes that differ at every offset (big-endian
32-bit counters) in writes of P bytes MS ms apart, and closes after C of them when C < N.
"""
import argparse
import json
import os
import socket
import struct
import threading
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

BLOCK = b"x" * (1 << 20)
PATTERNS = {}


def pattern(n):
    if n not in PATTERNS:
        PATTERNS[n] = b"".join(map(struct.Struct(">I").pack, range(n // 4 + 1)))[:n]
    return PATTERNS[n]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body_chunks(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                yield from self.exactly(size)
                self.rfile.readline()
        else:
            yield from self.exactly(int(self.headers.get("Content-Length") or 0))

    def exactly(self, left):
        while left:
            data = self.rfile.read(min(left, 1 << 20))
            if not data:
                raise ConnectionError("body cut short")
            left -= len(data)
            yield data

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        q = parse_qs(url.query)
        if url.path == "/count":
            n = 0
            nonzero = 0
            for c in self.body_chunks():
                n += len(c)
                if c.count(0) != len(c):
                    nonzero += 1
            self.reply(200, json.dumps({"length": n, "nonzero_chunks": nonzero}).encode(),
                       [("Content-Type", "application/json")])
        elif url.path == "/stream":
            for _ in self.body_chunks():
                pass
            n = int(q["n"][0])
            chunked = "chunked" in q
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(n))
            self.end_headers()
            while n:
                part = BLOCK[: min(n, len(BLOCK))]
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                else:
                    self.wfile.write(part)
                n -= len(part)
            if chunked:
                self.wfile.write(b"0\r\nX-Trailer: 1\r\n\r\n" if "trailer" in q else b"0\r\n\r\n")
        elif url.path == "/pattern":
            n = int(q["n"][0])
            piece = int(q.get("piece", ["65536"])[0])
            pause = int(q.get("pause", ["0"])[0]) / 1000
            data = pattern(n)[: int(q.get("cut", [str(n)])[0])]
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.send_header("X-Peer-Port", str(self.client_address[1]))
            self.end_headers()
            for i in range(0, len(data), piece):
                if i and pause:
                    self.wfile.flush()
                    time.sleep(pause)
                self.wfile.write(data[i : i + piece])
            if len(data) < n:
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
        elif url.path == "/slow":
            time.sleep(int(q.get("ms", ["300"])[0]) / 1000)
            self.reply(200, b"slow done", [("Content-Type", "text/plain")])
        elif url.path == "/headers":
            self.reply(200, b"hi", [("content-TYPE", "text/plain"), ("X-MIXED-case", "1")])
        elif url.path == "/once":
            for _ in self.body_chunks():
                pass
            self.reply(200, b"once")
            self.close_connection = True
        else:
            body = b"".join(self.body_chunks())
            self.reply(200, json.dumps({
                "method": self.command,
                "target": self.path,
                "version": self.request_version,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "peer_port": self.client_address[1],
            }).encode(), [("Content-Type", "application/json")])

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    # socketserver's backlog of 5 overflows when the proxy opens a hundred upstream connections
    # at once; the dropped handshakes then wait out retransmission timeouts of seconds.
    request_queue_size = 1024
    daemon_threads = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # The test holds our stdin open; its end (the test exited or crashed) ends us too.
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
