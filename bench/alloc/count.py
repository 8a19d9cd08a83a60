"""Heap allocations per request through the headless proxy: nginx serves 1 KiB, a client sends
absolute-form GETs through the proxy, alloc_count.so counts every allocation per thread. The
counts are read before and after a fixed number of requests, once every hit has been printed."""

import argparse
import collections
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from common import LOOPBACK, HeadlessProxy, Processes, free_port, log, make_pki, wait_port  # noqa
from run import write_nginx_conf  # noqa: E402

KINDS = ("malloc", "calloc", "realloc", "aligned", "free", "new")
SLOTS = 256
SLOT = struct.Struct("<ii8Q8Q")
HEAD = struct.Struct("<QII")


def read_counts(path):
    """{tid: (calls[kinds], bytes[kinds])}"""
    with open(path, "rb") as f:
        data = f.read()
    _, used, _ = HEAD.unpack_from(data, 0)
    out = {}
    for i in range(min(used, SLOTS)):
        rec = SLOT.unpack_from(data, HEAD.size + i * SLOT.size)
        out[rec[0]] = (rec[2:10], rec[10:18])
    return out


def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "(gone)"


def get(sock, origin, n):
    req = (f"GET http://{origin}/1k HTTP/1.1\r\nHost: {origin}\r\nUser-Agent: alloc-count\r\n"
           "Accept: */*\r\n\r\n").encode()
    buf = b""
    for _ in range(n):
        sock.sendall(req)
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError("the proxy closed the connection")
            buf += chunk
        head, buf = buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(f"unexpected response: {head[:80]!r}")
        length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
        while len(buf) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError("the proxy closed the connection mid-body")
            buf += chunk
        buf = buf[length:]


def load(port, origin, n, mode):
    if mode == "keepalive":
        with socket.create_connection((LOOPBACK, port)) as s:
            get(s, origin, n)
    else:
        for _ in range(n):
            with socket.create_connection((LOOPBACK, port)) as s:
                get(s, origin, 1)


def wait_hits(ours, n, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ours.count_hits() >= n:
            return True
        time.sleep(0.05)
    return False


def stacks(pid, seconds_fn, work):
    """Runs seconds_fn() while perf samples every malloc call's stack; returns sites by count."""
    subprocess.run(["perf", "probe", "-q", "-x", "/lib/x86_64-linux-gnu/libc.so.6", "malloc"],
                   stderr=subprocess.DEVNULL)
    data = os.path.join(work, "malloc.perf")
    perf = subprocess.Popen(["perf", "record", "-q", "-e", "probe_libc:malloc", "--call-graph",
                             "dwarf,16384", "-p", str(pid), "-o", data],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    seconds_fn()
    time.sleep(0.5)
    perf.send_signal(2)
    perf.wait()
    out = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym,dso"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    return out


SKIP = re.compile(r"^(malloc|__libc_malloc|__GI___libc_malloc|_Zn[wa]m|operator new|"
                  r"count|new_counted)\b|^std::|^__gnu_cxx::|^boost::asio::detail::|"
                  r"^boost::asio::(awaitable|co_spawn)|^void std::|\[unknown\]")


def sites(script, depth):
    """Groups the sampled stacks by their first `depth` frames outside the allocator and the
    standard library."""
    counts = collections.Counter()
    for block in script.split("\n\n"):
        frames = []
        for line in block.strip().splitlines():
            m = re.match(r"\s*[0-9a-f]+ (.*) \((.*)\)$", line)
            if not m:
                continue
            sym = m.group(1).split("+0x")[0]
            sym = re.sub(r"\(.*", "", sym) if not sym.startswith("operator") else sym
            frames.append(sym)
        frames = [f for f in frames if not SKIP.search(f)]
        if frames:
            counts[" <- ".join(frames[:depth])] += 1
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", default="")
    ap.add_argument("--requests", type=int, default=10000)
    ap.add_argument("--warmup", type=int, default=2000)
    ap.add_argument("--mode", choices=("keepalive", "connections"), default="keepalive")
    ap.add_argument("--stacks", action="store_true")
    ap.add_argument("--depth", type=int, default=3)
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="orvalis-alloc-")
    lib = os.path.join(a.build, "bench", "alloc_count.so")
    headless = os.path.join(a.build, "tools", "headless-proxy")
    counts_file = os.path.join(work, "counts")
    procs = Processes()
    ports = {k: free_port() for k in ("http", "https", "h2c")}
    try:
        pki = make_pki(work)
        prefix, conf = write_nginx_conf(work, pki, ports)
        nginx = procs.start([shutil.which("nginx") or "/usr/sbin/nginx", "-p", prefix, "-c", conf],
                            "nginx")
        if not wait_port(ports["http"], proc=nginx):
            raise RuntimeError("nginx did not start")
        env = dict(os.environ, LD_PRELOAD=lib, ALLOC_COUNT_FILE=counts_file)
        ours = HeadlessProxy(procs, headless, work, pki["ca"], env=env)
        origin = f"{LOOPBACK}:{ports['http']}"
        load(ours.port, origin, a.warmup, a.mode)
        if not wait_hits(ours, a.warmup):
            raise RuntimeError("hits missing after the warm-up")
        time.sleep(0.3)
        ours.clear_output()
        before = read_counts(counts_file)
        script = None
        if a.stacks:
            script = stacks(ours.proc.pid, lambda: load(ours.port, origin, a.requests, a.mode),
                            work)
        else:
            load(ours.port, origin, a.requests, a.mode)
        if not wait_hits(ours, a.requests):
            raise RuntimeError("hits missing")
        time.sleep(0.3)
        after = read_counts(counts_file)
        n = a.requests
        print(f"alloc-count: {n} requests, {a.mode}, 1 KiB absolute-form GET, capture on")
        total = [0] * 6
        total_bytes = 0
        rows = []
        for tid, (calls, nbytes) in after.items():
            c0, b0 = before.get(tid, ((0,) * 8, (0,) * 8))
            d = [calls[i] - c0[i] for i in range(6)]
            db = sum(nbytes[i] - b0[i] for i in range(4))
            total = [x + y for x, y in zip(total, d)]
            total_bytes += db
            allocs = sum(d[:4])
            if allocs:
                rows.append((thread_name(ours.proc.pid, tid), tid, allocs, d[5], d[4], db))
        print(f"  {'thread':<16} {'tid':>7} {'allocs/req':>10} {'new/req':>8} {'frees/req':>9} "
              f"{'bytes/req':>9}")
        for name, tid, allocs, new, frees, db in sorted(rows, key=lambda r: -r[2]):
            if allocs / n >= 0.01:
                print(f"  {name:<16} {tid:>7} {allocs / n:>10.2f} {new / n:>8.2f} {frees / n:>9.2f} "
                      f"{db / n:>9.0f}")
        allocs = sum(total[:4])
        print(f"  {'total':<16} {'':>7} {allocs / n:>10.2f} {total[5] / n:>8.2f} "
              f"{total[4] / n:>9.2f} {total_bytes / n:>9.0f}")
        print("  by call: " + ", ".join(f"{k} {total[i] / n:.2f}" for i, k in enumerate(KINDS)))
        if script is not None:
            c = sites(script, a.depth)
            sampled = sum(c.values())
            print(f"\nmalloc call sites ({sampled} sampled calls, per request; first {a.depth} frames "
                  "outside the allocator and the standard library)")
            for site, k in c.most_common(40):
                print(f"  {k / n:6.2f}  {site}")
    finally:
        try:
            ours.interrupt_and_wait()
        except NameError:
            pass
        procs.stop_all()


if __name__ == "__main__":
    main()
