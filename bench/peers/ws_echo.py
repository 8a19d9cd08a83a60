"""Websocket echo origin on loopback: several processes on one port (SO_REUSEPORT), each
ending by itself after --seconds."""
import argparse
import asyncio
import os
import sys

import websockets


async def echo(ws, _path=None):
    async for message in ws:
        await ws.send(message)


async def serve(port, seconds):
    async with websockets.serve(echo, "127.0.0.1", port, reuse_port=True, max_size=1 << 20,
                                compression=None):
        await asyncio.sleep(seconds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--procs", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=1800)
    a = ap.parse_args()
    kids = []
    for _ in range(a.procs - 1):
        pid = os.fork()
        if pid == 0:
            asyncio.run(serve(a.port, a.seconds))
            os._exit(0)
        kids.append(pid)
    asyncio.run(serve(a.port, a.seconds))
    for pid in kids:
        os.waitpid(pid, 0)


if __name__ == "__main__":
    sys.exit(main())
