"""Soak and fault run against the headless proxy: thousands of idle tunnels, steady intercepted
traffic, a stream of malformed requests and clients that never finish a request head or a
handshake, at once. It checks correctness, not speed: no steady request fails, each steady
request produced exactly one hit, the process never dies, its RSS comes back to within 10% (or
4 MiB) of the level before the load, and the slow and silent clients are closed at the engine's
default deadlines. Loopback only; bounded in time."""

import argparse
import asyncio
import base64
import hashlib
import os
import random
import resource
import socket
import ssl
import struct
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (LOOPBACK, HeadlessProxy, Processes, free_port, log, make_pki,  # noqa: E402
                    rss_kib, wait_port)

HERE = os.path.dirname(os.path.abspath(__file__))
NA_BUILD = "not available in this build"


class Soak:
    def __init__(self, a):
        self.a = a
        self.procs = Processes()
        self.work = a.work or tempfile.mkdtemp(prefix="orvalis-soak-")
        self.steady_ok = 0
        self.steady_failed = []
        self.steady_urls = []
        self.faults = {}
        self.fault_errors = 0
        self.idle_open = 0
        self.deaths = []
        self.phases = 0
        self.slow_kept = []  # (kind, seconds until the proxy closed it, or why not)

    # Set-up --------------------------------------------------------------------------------

    def start(self):
        self.pki = make_pki(self.work)
        self.http_port, self.https_port = free_port(), free_port()
        self.origin = self.procs.start(
            ["/usr/bin/python3", os.path.join(HERE, "peers", "origin.py"), "--http-port",
             str(self.http_port), "--https-port", str(self.https_port), "--cert", self.pki["cert"],
             "--key", self.pki["key"], "--seconds", "900"], "origin")
        for p in (self.http_port, self.https_port):
            if not wait_port(p, proc=self.origin):
                raise RuntimeError("the origin did not start")
        binary = os.path.join(self.a.build, "tools", "headless-proxy")
        self.proxy = HeadlessProxy(self.procs, binary, self.work, self.pki["ca"], name="soak")
        self.pid = self.proxy.proc.pid
        self.proxy_ctx = ssl.create_default_context(cafile=self.proxy.ca)
        self.proxy_ctx.set_alpn_protocols(["http/1.1"])
        self.authority = f"localhost:{self.https_port}"
        self.bomb()

    # Clients -------------------------------------------------------------------------------

    async def tunnel(self, authority=None, tls=True):
        authority = authority or self.authority
        r, w = await asyncio.open_connection(LOOPBACK, self.proxy.port)
        w.write(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
        head = await r.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            w.close()
            raise OSError("CONNECT answered " + head.split(b"\r\n")[0].decode(errors="replace"))
        if tls:
            await w.start_tls(self.proxy_ctx, server_hostname=authority.rsplit(":", 1)[0])
        return r, w

    @staticmethod
    async def exchange(r, w, method, path, host, body=b""):
        req = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n"
        if body or method == "POST":
            req += f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n"
        w.write(req.encode() + b"\r\n" + body)
        head = await r.readuntil(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        data = await r.readexactly(length)
        return status, data

    async def steady_worker(self, wid, deadline, interval):
        conn = None
        seq = 0
        while time.monotonic() < deadline:
            seq += 1
            path = f"/steady/{wid}-{seq}"
            post = seq % 5 == 0
            try:
                if conn is None or seq % 25 == 0:
                    if conn:
                        conn[1].close()
                    conn = await asyncio.wait_for(self.tunnel(), 30)
                self.steady_urls.append(f"https://{self.authority}{path}")
                status, data = await asyncio.wait_for(self.exchange(
                    *conn, "POST" if post else "GET", path, self.authority,
                    body=os.urandom(2048) if post else b""), 30)
                ok = status == 200 and (data == b"2048" if post else len(data) == 1024)
                if ok:
                    self.steady_ok += 1
                else:
                    self.steady_failed.append(f"{path}: status {status}, {len(data)} bytes")
                    conn[1].close()
                    conn = None
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError,
                    ssl.SSLError) as e:
                self.steady_failed.append(f"{path}: {type(e).__name__}: {e}")
                if conn:
                    conn[1].close()
                conn = None
            await asyncio.sleep(interval)
        if conn:
            conn[1].close()

    async def idle_tunnels(self, count, held, count_open=True):
        sem = asyncio.Semaphore(64)

        async def one(i):
            async with sem:
                try:
                    # Most are intercepted TLS tunnels at rest; some have not said a byte yet.
                    conn = await asyncio.wait_for(self.tunnel(tls=i % 4 != 0), 30)
                    held.append(conn[1])
                    self.idle_open += count_open
                except (OSError, asyncio.TimeoutError, ssl.SSLError) as e:
                    self.fault_errors += 1
                    log(f"soak: idle tunnel {i} did not open: {type(e).__name__}: {e}")

        await asyncio.gather(*(one(i) for i in range(count)))

    # Faults --------------------------------------------------------------------------------

    async def raw(self):
        return await asyncio.open_connection(LOOPBACK, self.proxy.port)

    @staticmethod
    def reset(w):
        sock = w.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        w.close()

    @staticmethod
    async def drain_until_closed(r, seconds):
        try:
            while await asyncio.wait_for(r.read(65536), seconds):
                pass
        except (asyncio.TimeoutError, OSError, ssl.SSLError):
            pass

    async def fault_garbage(self):
        r, w = await self.raw()
        w.write(os.urandom(random.randint(16, 4096)))
        await self.drain_until_closed(r, 2)
        w.close()

    async def fault_oversized_head(self):
        r, w = await self.raw()
        origin = f"{LOOPBACK}:{self.http_port}"
        w.write(f"GET http://{origin}/big HTTP/1.1\r\nHost: {origin}\r\nX-Big: ".encode()
                + b"a" * 600_000 + b"\r\n\r\n")
        try:
            await w.drain()
        except OSError:
            pass
        await self.drain_until_closed(r, 3)
        w.close()

    async def fault_reset_mid_body(self, tls):
        if tls:
            r, w = await self.tunnel()
            target, host = "/reset", self.authority
        else:
            r, w = await self.raw()
            host = f"{LOOPBACK}:{self.http_port}"
            target = f"http://{host}/reset"
        w.write(f"POST {target} HTTP/1.1\r\nHost: {host}\r\nContent-Length: 100000\r\n\r\n"
                .encode() + os.urandom(10_000))
        await w.drain()
        await asyncio.sleep(0.05)
        self.reset(w)

    async def fault_stalled_upload(self):
        r, w = await self.raw()
        host = f"{LOOPBACK}:{self.http_port}"
        w.write(f"POST http://{host}/stall HTTP/1.1\r\nHost: {host}\r\nContent-Length: 50000\r\n\r\n"
                .encode() + b"x" * 100)
        await w.drain()
        await asyncio.sleep(random.uniform(2, 6))
        w.close()

    # A quarter of a megabyte of gzip that inflates to 256 MiB, made once.
    _bomb = None

    @classmethod
    def bomb(cls):
        if cls._bomb is None:
            c = zlib.compressobj(9, zlib.DEFLATED, 31)
            zeros = bytes(1 << 20)
            cls._bomb = b"".join([c.compress(zeros) for _ in range(256)] + [c.flush()])
        return cls._bomb

    async def fault_decompression_bomb(self):
        r, w = await self.raw()
        host = f"{LOOPBACK}:{self.http_port}"
        body = self.bomb()
        w.write(f"POST http://{host}/bomb HTTP/1.1\r\nHost: {host}\r\nContent-Type: text/plain\r\n"
                f"Content-Encoding: gzip\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
                .encode() + body)
        await w.drain()
        await self.drain_until_closed(r, 10)
        w.close()

    # An HTTP/2 connection whose streams each reference one 4 kB dynamic-table entry 2,000 times:
    # about 2 kB sent per stream, 8 MB of headers decoded.
    @staticmethod
    def hpack_bomb(streams):
        def frame(kind, flags, sid, payload):
            return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
                struct.pack(">I", sid) + payload

        value = 4000
        entry = b"\x40\x05x-big\x7f" + bytes([0x80 | (value - 127) % 128, (value - 127) // 128]) \
            + b"a" * value
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, b"")
        for i in range(streams):
            # GET, http, /, the authority as a literal; then the entry (added to the table by
            # the first stream) by its index, 62.
            block = b"\x82\x86\x84\x01\x0e127.0.0.1:9999" + (entry if i == 0 else b"") + \
                b"\xbe" * 2000
            out += frame(0x1, 0x5, 2 * i + 1, block)
        return out

    async def fault_hpack_bomb(self):
        r, w = await self.raw()
        w.write(self.hpack_bomb(40))
        await w.drain()
        await self.drain_until_closed(r, 2)
        self.reset(w)

    async def ws_sink(self, r, w):
        """The upstream of the ping flood: accepts the upgrade, then reads and answers nothing."""
        try:
            head = await r.readuntil(b"\r\n\r\n")
            key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1(
                key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            w.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            while await r.read(65536):
                pass
        except (OSError, asyncio.IncompleteReadError, StopIteration):
            pass
        w.close()

    async def fault_ping_flood(self):
        """A websocket client that sends pings for two seconds and never reads."""
        if not hasattr(self, "ws_port"):
            server = await asyncio.start_server(self.ws_sink, LOOPBACK, 0)
            self.ws_server = server
            self.ws_port = server.sockets[0].getsockname()[1]
        r, w = await self.raw()
        host = f"{LOOPBACK}:{self.ws_port}"
        w.write(f"GET http://{host}/flood HTTP/1.1\r\nHost: {host}\r\nConnection: Upgrade\r\n"
                f"Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                f"Sec-WebSocket-Version: 13\r\n\r\n".encode())
        head = await r.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            w.close()
            return
        ping = b"\x89\x81\x01\x02\x03\x04" + bytes([ord("p") ^ 1])
        batch = ping * 4096
        until = time.monotonic() + 2
        while time.monotonic() < until:
            w.write(batch)
            try:
                await asyncio.wait_for(w.drain(), max(0.01, until - time.monotonic()))
            except asyncio.TimeoutError:
                break  # the proxy stopped reading us
        self.reset(w)

    async def fault_half_handshake(self):
        r, w = await self.tunnel(tls=False)
        hello = self.client_hello()
        w.write(hello[: random.randint(5, max(6, len(hello) - 1))])
        await w.drain()
        await asyncio.sleep(random.uniform(0.5, 3))
        w.close()

    async def fault_hello_then_gone(self):
        r, w = await self.tunnel(tls=False)
        w.write(self.client_hello())
        await w.drain()
        await asyncio.sleep(0.2)
        self.reset(w)

    async def fault_bad_connect(self):
        r, w = await self.raw()
        w.write(random.choice([b"CONNECT nonsense HTTP/1.1\r\n\r\n",
                               b"CONNECT :0 HTTP/1.1\r\nHost: :0\r\n\r\n",
                               b"CONNECT a:99999 HTTP/1.1\r\nHost: a:99999\r\n\r\n"]))
        await self.drain_until_closed(r, 2)
        w.close()

    async def fault_garbage_in_tls(self):
        r, w = await self.tunnel()
        w.write(os.urandom(random.randint(16, 2048)) + b"\r\n\r\n")
        await self.drain_until_closed(r, 2)
        w.close()

    def client_hello(self):
        """The first flight of a real TLS client, captured from an in-memory handshake."""
        if not hasattr(self, "_hello"):
            ctx = ssl.create_default_context()
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            self._hello = outgoing.read()
        return self._hello

    async def fault_stream(self, deadline, parallel):
        kinds = [("garbage", self.fault_garbage), ("oversized head", self.fault_oversized_head),
                 ("reset mid-body", lambda: self.fault_reset_mid_body(False)),
                 ("reset mid-body in TLS", lambda: self.fault_reset_mid_body(True)),
                 ("stalled upload", self.fault_stalled_upload),
                 ("decompression bomb", self.fault_decompression_bomb),
                 ("HPACK bomb", self.fault_hpack_bomb),
                 ("ping flood", self.fault_ping_flood),
                 ("half handshake", self.fault_half_handshake),
                 ("hello then reset", self.fault_hello_then_gone),
                 ("bad CONNECT", self.fault_bad_connect),
                 ("garbage in TLS", self.fault_garbage_in_tls)]

        async def lane(i):
            n = i
            while time.monotonic() < deadline:
                name, fn = kinds[n % len(kinds)]
                n += parallel
                try:
                    await asyncio.wait_for(fn(), 20)
                except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError,
                        ValueError):
                    pass  # the fault's own connection may fail in any way; others must not
                self.faults[name] = self.faults.get(name, 0) + 1
                await asyncio.sleep(0.02)

        await asyncio.gather(*(lane(i) for i in range(parallel)))

    # Slow and silent clients ---------------------------------------------------------------

    # The engine's default deadlines for a request head and an intercepted TLS handshake.
    HEAD_DEADLINE = 60

    async def slow_client(self, kind):
        """One client that never completes what it started: silent from the start, a request
        head dripped a byte every 5 s, or half a ClientHello in an intercepted tunnel. Records
        how long the proxy kept it open (None: still open at the cap)."""
        try:
            if kind == "half hello":
                r, w = await asyncio.wait_for(self.tunnel(tls=False), 30)
                hello = self.client_hello()
                w.write(hello[: len(hello) // 2])
            else:
                r, w = await self.raw()
        except (OSError, asyncio.TimeoutError) as e:
            self.slow_kept.append((kind, f"did not open: {type(e).__name__}"))
            return
        t0 = time.monotonic()
        head = f"GET http://{LOOPBACK}:{self.http_port}/steady/slow HTTP/1.1\r\nHost: x\r\n"
        cap = t0 + self.HEAD_DEADLINE + 30
        closed = None
        sent = 0
        while time.monotonic() < cap:
            if kind == "dripping head" and sent < len(head):
                w.write(head[sent].encode())
                sent += 1
            try:
                data = await asyncio.wait_for(r.read(65536), 5)
                if not data:
                    closed = time.monotonic() - t0
                    break
            except asyncio.TimeoutError:
                pass
            except OSError:
                closed = time.monotonic() - t0
                break
        w.close()
        self.slow_kept.append((kind, closed))

    async def slow_clients(self, count):
        kinds = ["silent", "dripping head", "half hello"]
        await asyncio.gather(*(self.slow_client(kinds[i % len(kinds)]) for i in range(count)))

    def slow_clients_check(self):
        """Each was closed at the head or handshake deadline: not before it, and not much after."""
        late = [(k, c) for k, c in self.slow_kept
                if not isinstance(c, float) or c > self.HEAD_DEADLINE + 10]
        early = [(k, c) for k, c in self.slow_kept
                 if isinstance(c, float) and c < self.HEAD_DEADLINE - 5]
        ok = len(self.slow_kept) == self.a.slow and not late and not early
        return ok, (f"{len(self.slow_kept)}/{self.a.slow} done, {len(late)} left open or late "
                    f"(first {late[:2]}), {len(early)} cut early (first {early[:2]})")

    # Watching ------------------------------------------------------------------------------

    async def watch(self, until, samples):
        while not until.is_set():
            if not self.proxy.alive():
                self.deaths.append(time.monotonic())
                return
            v = rss_kib(self.pid)
            if v:
                samples.append(v)
            try:
                await asyncio.wait_for(until.wait(), 0.5)
            except asyncio.TimeoutError:
                pass

    async def steady_once(self, name):
        path = f"/steady/{name}"
        self.steady_urls.append(f"https://{self.authority}{path}")
        try:
            r, w = await asyncio.wait_for(self.tunnel(), 30)
            status, data = await asyncio.wait_for(self.exchange(r, w, "GET", path, self.authority),
                                                  30)
            w.close()
            if status == 200 and len(data) == 1024:
                self.steady_ok += 1
            else:
                self.steady_failed.append(f"{path}: status {status}")
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError) as e:
            self.steady_failed.append(f"{path}: {type(e).__name__}: {e}")

    async def load_phase(self, seconds, samples, count_open):
        """Idle tunnels, the steady stream and the faults together for `seconds`; then the idle
        tunnels close. Returns the highest RSS seen."""
        a = self.a
        done = asyncio.Event()
        watcher = asyncio.create_task(self.watch(done, samples))
        t0 = time.monotonic()
        deadline = t0 + seconds
        held = []
        idle = asyncio.create_task(self.idle_tunnels(a.idle, held, count_open))
        self.phases += 1
        steady = [asyncio.create_task(self.steady_worker(f"p{self.phases}w{i}", deadline,
                                                         a.interval)) for i in range(a.steady)]
        faults = asyncio.create_task(self.fault_stream(deadline, a.fault_lanes))
        await idle
        log(f"soak: {len(held)} idle tunnels open after {time.monotonic() - t0:.1f}s; "
            f"proxy RSS {(rss_kib(self.pid) or 0) / 1024:.1f} MiB")
        await asyncio.gather(*steady, faults)
        for w in held:
            w.close()
        done.set()
        await watcher

    async def run_load(self):
        a = self.a
        for i in range(30):
            await self.steady_once(f"warm-{i}")
        await asyncio.sleep(1.5)
        self.cold = rss_kib(self.pid) or 0
        # Beside all of the load: clients that hold a connection without finishing a request
        # head or a handshake, each closed at the engine's default deadline, which passes while
        # the phases run.
        slow = asyncio.create_task(self.slow_clients(a.slow))
        # Warm-up: a full round of the same load. The pools, the minted certificates, the
        # session cache and the allocator's arenas reach the size at which a long-running proxy
        # rests; the load after it must leave the process there again.
        await self.load_phase(min(a.seconds, 60.0), [], count_open=False)
        await self.settle(self.cold, a.settle)
        base = sorted(rss_kib(self.pid) or 0 for _ in range(3))[1]
        log(f"soak: proxy RSS at start {self.cold / 1024:.1f} MiB, after the warm-up "
            f"{base / 1024:.1f} MiB")
        samples = []
        await self.load_phase(a.seconds, samples, count_open=True)
        # After the load: the steady stream still works.
        for i in range(20):
            await self.steady_once(f"after-{i}")
        after = await self.settle(base, a.settle)
        await slow
        kept = sorted(c for _, c in self.slow_kept if isinstance(c, float))
        if kept:
            log(f"soak: {len(kept)} slow and silent clients closed after {kept[0]:.1f}s to "
                f"{kept[-1]:.1f}s")
        if not self.proxy.alive():
            self.deaths.append(time.monotonic())
        return base, max(samples or [0]), after

    @staticmethod
    def back_to(now, target):
        """Within 10% of `target`, or within 4 MiB: what a burst leaves in the heap (an arena per
        worker, the bounded caches filled) is a few MiB whatever the process's size, and the
        headless proxy rests at under 30 MiB."""
        return now <= max(target * 1.10, target + 4096)

    async def settle(self, target, seconds):
        """Freed memory goes back at its own pace (the proxy trims its heap every few seconds):
        waits until RSS is back to `target`, or for `seconds` at most."""
        deadline = time.monotonic() + seconds
        now = rss_kib(self.pid) or 0
        while time.monotonic() < deadline and not self.back_to(now, target):
            await asyncio.sleep(0.5)
            now = rss_kib(self.pid) or 0
        return now

    def hits_per_url(self):
        wanted = {u: 0 for u in self.steady_urls}
        for line in self.proxy.hit_lines():
            i = line.find(b'"url":"')
            if i < 0:
                continue
            j = line.find(b'"', i + 7)
            url = line[i + 7:j].decode(errors="replace")
            if url in wanted:
                wanted[url] += 1
        return wanted

    def run(self):
        binary = os.path.join(self.a.build, "tools", "headless-proxy")
        if not os.access(binary, os.X_OK):
            print(f"soak: {NA_BUILD} (no tools/headless-proxy)")
            return 0
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = (self.a.idle + self.a.slow) * 3 + 2000
        if soft < need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, need), hard))
        if hard < need:
            # Each idle tunnel costs this process one descriptor and the proxy two.
            self.a.idle = max(1, (hard - 2000) // 3)
            log(f"soak: descriptor limit {hard}: {self.a.idle} idle tunnels")
        failures = []
        try:
            self.start()
            base, peak, after = asyncio.run(self.run_load())
            alive = self.proxy.alive()
            hits = self.hits_per_url()
            missing = [u for u, n in hits.items() if n == 0]
            doubled = [u for u, n in hits.items() if n > 1]
            print(f"soak: {self.a.seconds}s of load, {self.idle_open}/{self.a.idle} idle tunnels, "
                  f"{self.steady_ok + len(self.steady_failed)} steady requests, "
                  f"faults {sum(self.faults.values())} ({', '.join(f'{k} {v}' for k, v in sorted(self.faults.items()))})")
            print(f"soak: proxy RSS at start {self.cold / 1024:.1f} MiB; before the load (after "
                  f"the warm-up) {base / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, after "
                  f"{after / 1024:.1f} MiB ({after / base:.2f}x)")
            checks = [
                ("the proxy stayed alive", alive and not self.deaths, "it died"),
                ("no steady request failed", not self.steady_failed,
                 f"{len(self.steady_failed)} failed, first: {self.steady_failed[:3]}"),
                ("each steady request made exactly one hit", not missing and not doubled,
                 f"{len(missing)} without a hit (first {missing[:2]}), {len(doubled)} with more"),
                ("every idle tunnel opened", self.idle_open == self.a.idle,
                 f"{self.a.idle - self.idle_open} did not open"),
                ("RSS back within 10% (or 4 MiB) after the load", self.back_to(after, base),
                 f"{after / 1024:.1f} MiB against {base / 1024:.1f} MiB before"),
                ("slow and silent clients closed at their deadline", *self.slow_clients_check()),
            ]
            for name, ok, why in checks:
                print(f"soak: {'ok  ' if ok else 'FAIL'} {name}" + ("" if ok else f": {why}"))
                if not ok:
                    failures.append(name)
            code = self.proxy.interrupt_and_wait()
            print(f"soak: proxy exit status after two interrupts: {code}")
        finally:
            self.procs.stop_all()
        passed = 6 - len(failures)
        print(f"{passed} passed, {len(failures)} failed")
        return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", default="")
    ap.add_argument("--short", action="store_true", help="the bounded version CI runs")
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--idle", type=int)
    ap.add_argument("--steady", type=int, default=4)
    ap.add_argument("--interval", type=float, default=0.05)
    ap.add_argument("--fault-lanes", type=int, default=4)
    ap.add_argument("--settle", type=float, default=30)
    ap.add_argument("--slow", type=int, default=150, help="slow and silent clients")
    a = ap.parse_args()
    a.seconds = min(a.seconds or (25 if a.short else 180), 900)
    a.idle = min(a.idle or 2000, 5000)
    random.seed(1)
    sys.exit(Soak(a).run())


if __name__ == "__main__":
    main()
