#!/usr/bin/python3
"""A websocket client for the relay's tests: runs its actions in order and prints one line each.

ws_client.py URI [--proxy PORT | --connect PORT] [--cafile FILE] ACTION...
With --proxy it sends its request to the proxy on 127.0.0.1 with the absolute URI (http:// for
ws://, https:// for wss://) as target; with --connect it opens a CONNECT tunnel through the proxy
to the URI's host and port first. Actions: text:S (prints "recv text S" for
the answer), binary:HEX ("recv binary HEX"), ping:S ("pong S" once answered), close ("closed
CODE REASON" as the server answered).
"""
import argparse
import asyncio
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
    async with websockets.connect(a.uri, **kwargs) as ws:
        for action in a.actions:
            kind, _, arg = action.partition(":")
            if kind == "text":
                await ws.send(arg)
                say("recv", "text", await ws.recv())
            elif kind == "binary":
                await ws.send(bytes.fromhex(arg))
                say("recv", "binary", (await ws.recv()).hex())
            elif kind == "ping":
                await asyncio.wait_for(await ws.ping(arg.encode()), 20)
                say("pong", arg)
            elif kind == "close":
                await ws.close()
                say("closed", ws.close_rcvd.code if ws.close_rcvd else "none",
                    ws.close_rcvd.reason if ws.close_rcvd else "")


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(main(), 60))
    sys.exit(0)
