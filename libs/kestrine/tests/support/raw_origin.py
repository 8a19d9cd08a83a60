#!/usr/bin/python3
"""An origin that shows and sends raw bytes, for framing and header tests. Prints its port first.

Each request is read by hand (Content-Length or chunked). /raw/<hex> answers with exactly those
bytes, and closes when they carry "connection: close"; /log answers every request line seen so
far, one a line; /drop resets the connection without an answer; anything else answers JSON {"head": the request head as received, "body": the
body}. "rst=MS" in the query: MS milliseconds after the answer, the connection is reset.
"""
import json
import os
import socket
import struct
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

seen = []
lock = threading.Lock()


def read_head(f):
    lines = []
    while True:
        line = f.readline()
        if not line:
            return None
        lines.append(line)
        if line in (b"\r\n", b"\n"):
            return b"".join(lines)


def read_body(f, head):
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        if b":" in line:
            k, v = line.split(b":", 1)
            fields.setdefault(k.strip().lower(), []).append(v.strip())
    if any(b"chunked" in v.lower() for v in fields.get(b"transfer-encoding", [])):
        out = b""
        while True:
            size = int(f.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while f.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return out
            out += f.read(size)
            f.readline()
    n = fields.get(b"content-length", [b"0"])[0].split(b",")[0]
    return f.read(int(n)) if n else b""


def serve(conn):
    f = conn.makefile("rb")
    while True:
        head = read_head(f)
        if head is None:
            break
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        with lock:
            seen.append(line)
        body = read_body(f, head)
        target = line.split(" ")[1] if line.count(" ") >= 2 else ""
        url = urlsplit(target)
        q = parse_qs(url.query)
        close = False
        if url.path == "/drop":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            break
        if url.path.startswith("/raw/"):
            answer = bytes.fromhex(url.path[5:])
            close = b"connection: close" in answer.lower()
        else:
            if url.path == "/log":
                with lock:
                    text = "\n".join(seen).encode()
            else:
                text = json.dumps({"head": head.decode("latin-1"),
                                   "body": body.decode("latin-1")}).encode()
            answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text)
        conn.sendall(answer)
        if "rst" in q:
            time.sleep(int(q["rst"][0]) / 1000)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            break
        if close:
            break
    conn.close()


def main():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    print(s.getsockname()[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), os._exit(0)), daemon=True).start()
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
