#!/usr/bin/python3
"""A websocket server for the relay's tests. Prints its port on the first line, then one line per
event: "open <path>", "recv text <payload>", "recv binary <length>", "closed <code or none>
<reason>" (the close frame it received, if any).

Paths: /echo echoes every message (/echo?frame=N in frames of at most N bytes); /headers first
sends the handshake request's header lines as JSON, then echoes; /close closes with 4001 "server
bye" after the first message; /drop drops the TCP connection after the first message; /ping pings
with "up-ping" and sends "pong-seen" once answered; /flood sends 4 binary messages of 8 MiB while
it reads; /frag?total=N&frame=M sends one binary message of N bytes in frames of M bytes after
the first message; /missing answers the handshake with 404.
"""
import argparse
import asyncio
import http
import json
import os
import ssl
import sys
import threading
from urllib.parse import parse_qs, urlsplit

import websockets


def event(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


async def reject_missing(path, headers):
    if path.startswith("/missing"):
        return http.HTTPStatus.NOT_FOUND, [], b"not here\n"
    return None


async def read_loop(ws, echo, frame=None):
    async for message in ws:
        if isinstance(message, str):
            event("recv", "text", message)
        else:
            event("recv", "binary", len(message))
        if echo and frame and len(message) > frame:
            view = memoryview(message)
            await ws.send([view[i:i + frame] for i in range(0, len(message), frame)])
        elif echo:
            await ws.send(message)
        else:
            return message
    return None


async def handler(ws, path):
    url = urlsplit(path)
    q = parse_qs(url.query)
    event("open", url.path)
    try:
        if url.path == "/headers":
            await ws.send(json.dumps([[k, v] for k, v in ws.request_headers.raw_items()]))
            await read_loop(ws, True)
        elif url.path == "/close":
            await read_loop(ws, False)
            await ws.close(4001, "server bye")
        elif url.path == "/drop":
            await read_loop(ws, False)
            ws.transport.abort()
        elif url.path == "/ping":
            waiter = await ws.ping(b"up-ping")
            await waiter
            await ws.send("pong-seen")
            await read_loop(ws, True)
        elif url.path == "/flood":
            async def flood():
                block = b"f" * (8 << 20)
                for _ in range(4):
                    await ws.send(block)
            task = asyncio.ensure_future(flood())
            await read_loop(ws, False)
            await read_loop(ws, False)
            task.cancel()
        elif url.path == "/frag":
            total = int(q["total"][0])
            frame = int(q["frame"][0])
            await read_loop(ws, False)
            block = b"g" * frame

            async def pieces():
                left = total
                while left:
                    n = min(left, frame)
                    yield block[:n]
                    left -= n
            await ws.send(pieces())
            await read_loop(ws, True)
        else:
            await read_loop(ws, True, int(q["frame"][0]) if "frame" in q else None)
    except websockets.ConnectionClosed:
        pass
    finally:
        await ws.wait_closed()
        rcvd = ws.close_rcvd
        if rcvd is None:
            event("closed", "none", "")
        else:
            event("closed", rcvd.code, rcvd.reason)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    ctx = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None,
                                process_request=reject_missing, ping_interval=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        event(port)
        await asyncio.Future()


if __name__ == "__main__":
    # The test holds our stdin open; its end (the test exited or crashed) ends us too.
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), os._exit(0)), daemon=True).start()
    asyncio.run(main())
