"""Websocket echo load: conversations that each send a message and wait for its echo, spread
over several processes; straight to the origin or through a proxy's CONNECT tunnel (plain HTTP
inside it). Prints one JSON line: messages relayed (both ways) per second."""
import argparse
import asyncio
import json
import os
import socket
import sys
import time

import websockets


def tunnel_socket(proxy, authority):
    host, port = proxy.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
    s.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("proxy closed the CONNECT")
        head += chunk
    if not head.startswith(b"HTTP/1.1 200") and not head.startswith(b"HTTP/1.0 200"):
        raise OSError("CONNECT refused: " + head.split(b"\r\n")[0].decode(errors="replace"))
    s.setblocking(False)
    return s


async def conversation(a, deadline, counts):
    payload = os.urandom(a.size // 2 + 1).hex()[: a.size]
    try:
        sock = tunnel_socket(a.proxy, a.authority) if a.proxy else None
        kw = {"sock": sock} if sock else {}
        async with websockets.connect(f"ws://{a.authority}/echo", compression=None,
                                      max_size=1 << 20, open_timeout=10, **kw) as ws:
            while time.monotonic() < deadline:
                await ws.send(payload)
                reply = await asyncio.wait_for(ws.recv(), 10)
                if reply != payload:
                    counts["failed"] += 1
                    return
                counts["ok"] += 1
    except Exception as e:  # noqa: BLE001 - any failure of a conversation counts the same
        if not counts["failed"]:
            print(f"ws_load: {type(e).__name__}: {e}", file=sys.stderr)
        counts["failed"] += 1


async def worker(a, n):
    counts = {"ok": 0, "failed": 0}
    deadline = time.monotonic() + a.seconds
    await asyncio.gather(*(conversation(a, deadline, counts) for _ in range(n)))
    return counts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--authority", required=True, help="the websocket origin, host:port")
    ap.add_argument("--proxy", default="", help="host:port of the proxy to CONNECT through")
    ap.add_argument("--conversations", type=int, default=100)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--size", type=int, default=1024)
    a = ap.parse_args()
    start = time.monotonic()
    pipes = []
    for i in range(a.procs):
        share = a.conversations // a.procs + (1 if i < a.conversations % a.procs else 0)
        r, w = os.pipe()
        if os.fork() == 0:
            os.close(r)
            counts = asyncio.run(worker(a, share))
            os.write(w, json.dumps(counts).encode())
            os._exit(0)
        os.close(w)
        pipes.append(r)
    ok = failed = 0
    for r in pipes:
        data = b""
        while chunk := os.read(r, 4096):
            data += chunk
        try:
            c = json.loads(data)
            ok, failed = ok + c["ok"], failed + c["failed"]
        except ValueError:
            failed += 1
        os.close(r)
    for _ in pipes:
        os.wait()
    secs = time.monotonic() - start
    # Each echo is two messages through the relay, one each way.
    print(json.dumps({"ok": ok, "failed": failed, "seconds": round(secs, 3),
                      "rate": round(2 * ok / secs, 1)}))


if __name__ == "__main__":
    sys.exit(main())
