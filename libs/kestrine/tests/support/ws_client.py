#!/usr/bin/python3
"""A websocket client for the relay's tests: runs its actions in order and prints one line each.

ws_client.py URI [--proxy PORT] [--cafile FILE] ACTION...
With --proxy it connects to the proxy on 127.0.0.1 and sends the request with the absolute URI
(http:// for ws://, https:// for wss://) as target. Actions: text:S (prints "recv text S" for
the answer), binary:HEX ("recv binary HEX"), ping:S ("pong S" once answered), close ("closed
CODE REASON" as the server answered).
"""
import argparse
import asyncio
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
