#!/usr/bin/python3
"""A websocket client for the relay's tests: runs its actions in order and prints one line each.

ws_client.py URI [--proxy PORT | --connect PORT] [--cafile FILE] [--parallel N] ACTION...
With --proxy it sends its request to the proxy on 127.0.0.1 with the absolute URI (http:// for
ws://, https:// for wss://) as target; with --connect it opens a CONNECT tunnel through the proxy
to the URI's host and port first. Actions: text:S (prints "recv text S" for
the answer), binary:HEX ("recv binary HEX"), ping:S ("pong S" once answered), close ("closed
CODE REASON" as the server answered), blob:SIZE:FRAME (sends SIZE random bytes in frames of at
most FRAME bytes; prints "recv blob SIZE same" when the answer is the same bytes, else "recv blob
LENGTH differs"). With --parallel, N connections run the actions at once; their lines come in
the order the connections were opened.
"""
import argparse
import asyncio
import random
import socket
import ssl
import sys
from urllib.parse import urlsplit

import websockets
from websockets.legacy.client import WebSocketClientProtocol


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("uri")
    p.add_argument("--proxy", type=int)
    p.add_argument("--connect", type=int)
    p.add_argument("--cafile")
    p.add_argument("--parallel", type=int, default=1)
    p.add_argument("actions", nargs="*")
    a = p.parse_intermixed_args()
    url = urlsplit(a.uri)
    kwargs = {"max_size": None, "ping_interval": None, "open_timeout": 20, "close_timeout": 20}
    if a.cafile:
        kwargs["ssl"] = ssl.create_default_context(cafile=a.cafile)
    if a.proxy:
        origin = ("https://" if url.scheme == "wss" else "http://") + url.netloc

        class ThroughProxy(WebSocketClientProtocol):
            def write_http_request(self, path, headers):
                super().write_http_request(origin + path, headers)

        kwargs.update(host="127.0.0.1", port=a.proxy, create_protocol=ThroughProxy)
        if url.scheme == "wss":
            kwargs["ssl"] = False
    if a.connect:
        sock = socket.create_connection(("127.0.0.1", a.connect))
        sock.sendall(f"CONNECT {url.netloc} HTTP/1.1\r\nHost: {url.netloc}\r\n\r\n".encode())
        answer = b""
        while not answer.endswith(b"\r\n\r\n"):
            byte = sock.recv(1)
            if not byte:
                raise ConnectionError("proxy closed the tunnel")
            answer += byte
        if answer.split(b" ")[1] != b"200":
            raise ConnectionError(answer.decode())
        kwargs.update(sock=sock, server_hostname=url.hostname)
    if a.parallel > 1:
        lines = await asyncio.gather(*(converse(a.uri, kwargs, a.actions, i)
                                       for i in range(a.parallel)))
        for got in lines:
            for line in got:
                say(*line)
    else:
        for line in await converse(a.uri, kwargs, a.actions, 0, say):
            pass


async def converse(uri, kwargs, actions, seed, out=None):
    lines = []

    def line(*parts):
        lines.append(parts)
        if out:
            out(*parts)

    async with websockets.connect(uri, **kwargs) as ws:
        for action in actions:
            kind, _, arg = action.partition(":")
            if kind == "text":
                await ws.send(arg)
                line("recv", "text", await ws.recv())
            elif kind == "binary":
                await ws.send(bytes.fromhex(arg))
                line("recv", "binary", (await ws.recv()).hex())
            elif kind == "blob":
                size, frame = (int(x) for x in arg.split(":"))
                data = random.Random(seed * 1000003 + size).randbytes(size)
                view = memoryview(data)
                await ws.send(data if size <= frame else
                              [view[i:i + frame] for i in range(0, size, frame)])
                got = await ws.recv()
                line("recv", "blob", len(got), "same" if got == data else "differs")
            elif kind == "ping":
                await asyncio.wait_for(await ws.ping(arg.encode()), 20)
                line("pong", arg)
            elif kind == "close":
                await ws.close()
                line("closed", ws.close_rcvd.code if ws.close_rcvd else "none",
                     ws.close_rcvd.reason if ws.close_rcvd else "")
    return lines


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(main(), 120))
    sys.exit(0)
