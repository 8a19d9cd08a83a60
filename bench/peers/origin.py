"""A small HTTP/1.1 origin for the soak: plain and TLS on loopback, kept-alive connections.
GET answers 1 KiB; POST reads its body (Content-Length or chunked) and answers its size.
Ends by itself after --seconds."""
import argparse
import asyncio
import ssl
import sys

BODY = b"o" * 1024


async def read_body(reader, headers):
    if "chunked" in headers.get("transfer-encoding", "").lower():
        total = 0
        while True:
            size = int((await reader.readline()).split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while (await reader.readline()) not in (b"\r\n", b""):
                    pass
                return total
            await reader.readexactly(size + 2)
            total += size
    n = int(headers.get("content-length", "0") or "0")
    if n:
        await reader.readexactly(n)
    return n


async def serve(reader, writer):
    try:
        while True:
            line = await reader.readline()
            if not line:
                return
            method = line.split(b" ", 1)[0]
            headers = {}
            while True:
                h = await reader.readline()
                if h in (b"\r\n", b"\n", b""):
                    break
                name, _, value = h.decode("latin-1").partition(":")
                headers[name.strip().lower()] = value.strip()
            if method == b"POST":
                got = await read_body(reader, headers)
                body = f"{got}".encode()
            else:
                body = BODY
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                         + str(len(body)).encode() + b"\r\n\r\n" + body)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError, ValueError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--http-port", type=int, required=True)
    ap.add_argument("--https-port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--seconds", type=float, default=900)
    a = ap.parse_args()
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    plain = await asyncio.start_server(serve, "127.0.0.1", a.http_port, backlog=512)
    tls = await asyncio.start_server(serve, "127.0.0.1", a.https_port, ssl=ctx, backlog=512)
    async with plain, tls:
        await asyncio.sleep(a.seconds)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
