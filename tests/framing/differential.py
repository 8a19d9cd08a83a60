#!/usr/bin/python3
"""Framing differential: request streams fed to the real listener (the headless proxy, forwarding
to a recording origin on loopback) and to an independent HTTP/1.1 parser (h11).

Usage: differential.py HEADLESS-PROXY

Each stream is a first request in some framing form followed by a plain second request. It fails
when both accept a stream but disagree on how many requests it holds or where each ends, when
the requests both accepted differ, or when one accepts what the other refuses and the case is not
judged in JUDGED (or the proxy does not do what the judgement says). Every such case is listed
with what the proxy sent upstream.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import h11

# Cases where the two parsers may differ, each judged once:
#   "refuse": the proxy must answer 400 and forward nothing of the stream past the point;
#   "keep":   the proxy accepts it; it re-frames what it forwards (one Content-Length or chunked),
#             so the origin sees one unambiguous request, and real clients send it.
JUDGED = {
    "te_and_cl": ("refuse", "h11 lets Transfer-Encoding win over Content-Length; a proxy that "
                  "forwards such a request leaves the next hop to choose, the smuggling case"),
    "bare_lf": ("refuse", "lines ended by LF alone; real clients end them with CRLF, and a hop "
                "that reads the lines otherwise would frame the stream otherwise"),
    "bare_lf_request_line": ("refuse", "as bare_lf, on the request line only"),
}


class Origin:
    """Answers every request with 200 "ok" and records its target and body, by the case's path."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.seen = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        conn = h11.Connection(h11.SERVER)
        target, body = None, b""
        try:
            while True:
                ev = conn.next_event()
                if ev is h11.NEED_DATA:
                    data = c.recv(65536)
                    conn.receive_data(data)
                    if not data and conn.their_state is h11.IDLE:
                        return
                    continue
                if isinstance(ev, h11.Request):
                    target, body = ev.target.decode(), b""
                elif isinstance(ev, h11.Data):
                    body += ev.data
                elif isinstance(ev, h11.EndOfMessage):
                    with self.lock:
                        self.seen.append((target, body))
                    c.sendall(conn.send(h11.Response(status_code=200, headers=[("content-length", "2")])))
                    c.sendall(conn.send(h11.Data(data=b"ok")) + conn.send(h11.EndOfMessage()))
                    if conn.our_state is h11.MUST_CLOSE:
                        return
                    conn.start_next_cycle()
                elif isinstance(ev, h11.ConnectionClosed):
                    return
        except (h11.ProtocolError, OSError):
            return
        finally:
            c.close()

    def requests_of(self, prefix):
        with self.lock:
            return [(t[len(prefix):], b) for t, b in self.seen if t.startswith(prefix)]


def h11_requests(data):
    """The requests h11 reads from `data` as a server, and why it stopped, when it refused."""
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    conn.receive_data(b"")
    out, cur = [], None
    try:
        while True:
            ev = conn.next_event()
            if ev is h11.NEED_DATA or isinstance(ev, h11.ConnectionClosed) or ev is h11.PAUSED:
                return out, ("ended inside a request" if cur is not None else None)
            if isinstance(ev, h11.Request):
                cur = [ev.target.decode(), b""]
            elif isinstance(ev, h11.Data):
                cur[1] += ev.data
            elif isinstance(ev, h11.EndOfMessage):
                out.append(tuple(cur))
                cur = None
                conn.send(h11.Response(status_code=200, headers=[("content-length", "0")]))
                conn.send(h11.EndOfMessage())
                if conn.our_state is h11.MUST_CLOSE:
                    return out, None
                conn.start_next_cycle()
    except h11.RemoteProtocolError as e:
        return out, f"refused: {e}"


def through_proxy(port, data):
    """Sends the stream, ends the sending side, and reads the answers to the end."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    got = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    except OSError:
        pass
    s.close()
    return [int(x) for x in re.findall(rb"HTTP/1\.[01] (\d{3}) ", got)]


def cases(base):
    """(name, stream, the requests it means) for every framing form; `base` is the target prefix."""
    def req(path, lines, body=b"", eol=b"\r\n", version=b"HTTP/1.1"):
        head = b"POST " + base + path + b" " + version + eol + b"Host: o.test" + eol
        return head + b"".join(l + eol for l in lines) + eol + body

    after = b"GET " + base + b"/after HTTP/1.1\r\nHost: o.test\r\n\r\n"
    hello, chunked = b"hello", b"5\r\nhello\r\n0\r\n\r\n"
    both = [("/first", b"hello"), ("/after", b"")]
    c = []
    def add(name, first, meant=both):
        c.append((name, first + after, meant))

    add("cl", req(b"/first", [b"Content-Length: 5"], hello))
    add("cl_zero_body", req(b"/first", [b"Content-Length: 0"]), [("/first", b""), ("/after", b"")])
    add("cl_leading_zeros", req(b"/first", [b"Content-Length: 005"], hello))
    add("cl_list_equal", req(b"/first", [b"Content-Length: 5, 5"], hello))
    add("cl_twice_equal", req(b"/first", [b"Content-Length: 5", b"Content-Length: 5"], hello))
    add("cl_twice_differ", req(b"/first", [b"Content-Length: 5", b"Content-Length: 6"], hello), [])
    add("cl_list_differ", req(b"/first", [b"Content-Length: 5, 6"], hello), [])
    add("cl_plus", req(b"/first", [b"Content-Length: +5"], hello), [])
    add("cl_negative", req(b"/first", [b"Content-Length: -5"], hello), [])
    add("cl_hex", req(b"/first", [b"Content-Length: 0x5"], hello), [])
    add("cl_inner_space", req(b"/first", [b"Content-Length: 5 5"], hello), [])
    add("cl_empty", req(b"/first", [b"Content-Length: "], hello), [])
    add("cl_huge", req(b"/first", [b"Content-Length: 99999999999999999999999"], hello), [])
    add("cl_trailing_ws", req(b"/first", [b"Content-Length: 5 \t"], hello))
    add("cl_space_before_colon", req(b"/first", [b"Content-Length : 5"], hello), [])
    add("te_chunked", req(b"/first", [b"Transfer-Encoding: chunked"], chunked))
    add("te_chunked_case", req(b"/first", [b"Transfer-Encoding: Chunked"], chunked))
    add("te_chunked_trailing_ws", req(b"/first", [b"Transfer-Encoding: chunked "], chunked))
    add("te_gzip_chunked", req(b"/first", [b"Transfer-Encoding: gzip, chunked"], chunked), [])
    add("te_chunked_gzip", req(b"/first", [b"Transfer-Encoding: chunked, gzip"], chunked), [])
    add("te_identity", req(b"/first", [b"Transfer-Encoding: identity"], hello), [])
    add("te_xchunked", req(b"/first", [b"Transfer-Encoding: xchunked"], chunked), [])
    add("te_twice", req(b"/first", [b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"],
                        chunked), [])
    add("te_and_cl", req(b"/first", [b"Content-Length: 5", b"Transfer-Encoding: chunked"], chunked), [])
    add("te_space_before_colon", req(b"/first", [b"Transfer-Encoding : chunked"], chunked), [])
    add("te_chunked_http10", req(b"/first", [b"Transfer-Encoding: chunked"], chunked,
                                 version=b"HTTP/1.0"), [])
    add("te_folded", req(b"/first", [b"Transfer-Encoding:", b" chunked"], chunked), [])
    add("chunk_ext", req(b"/first", [b"Transfer-Encoding: chunked"], b"5;x=y\r\nhello\r\n0\r\n\r\n"))
    add("chunk_size_leading_zeros", req(b"/first", [b"Transfer-Encoding: chunked"],
                                        b"005\r\nhello\r\n0\r\n\r\n"))
    add("chunk_size_hex_prefix", req(b"/first", [b"Transfer-Encoding: chunked"],
                                     b"0x5\r\nhello\r\n0\r\n\r\n"), [])
    add("chunk_size_overflow", req(b"/first", [b"Transfer-Encoding: chunked"],
                                   b"10000000000000005\r\nhello\r\n0\r\n\r\n"), [])
    add("chunk_size_bare_lf", req(b"/first", [b"Transfer-Encoding: chunked"],
                                  b"5\nhello\r\n0\r\n\r\n"))
    add("chunk_data_without_crlf", req(b"/first", [b"Transfer-Encoding: chunked"],
                                       b"5\r\nhelloXX0\r\n\r\n"), [])
    add("chunk_trailer", req(b"/first", [b"Transfer-Encoding: chunked"],
                             b"5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"))
    add("obs_fold", req(b"/first", [b"X-A: a", b" b", b"Content-Length: 5"], hello))
    add("cl_folded", req(b"/first", [b"Content-Length:", b" 5"], hello), [])
    add("bare_lf", req(b"/first", [b"Content-Length: 5"], hello, eol=b"\n"))
    add("bare_lf_request_line",
        b"POST " + base + b"/first HTTP/1.1\nHost: o.test\r\nContent-Length: 5\r\n\r\nhello")
    add("space_before_first_field",
        b"POST " + base + b"/first HTTP/1.1\r\n Host: o.test\r\nContent-Length: 5\r\n\r\nhello", [])
    add("pipelined_three",
        req(b"/first", [b"Content-Length: 5"], hello) +
        req(b"/second", [b"Transfer-Encoding: chunked"], b"3\r\nabc\r\n0\r\n\r\n"),
        [("/first", b"hello"), ("/second", b"abc"), ("/after", b"")])
    add("body_holds_a_request", req(b"/first", [b"Content-Length: 44"],
                                     b"GET /smuggled HTTP/1.1\r\nHost: o.test\r\n\r\n\r\n"),
        [("/first", b"GET /smuggled HTTP/1.1\r\nHost: o.test\r\n\r\n\r\n"), ("/after", b"")])
    return c


def main():
    proxy_bin = sys.argv[1]
    origin = Origin()
    work = tempfile.mkdtemp(prefix="framing-")
    out = open(os.path.join(work, "proxy.out"), "wb")
    err = open(os.path.join(work, "proxy.err"), "wb")
    proc = subprocess.Popen([proxy_bin, "--config-dir", work, "--safe-mode", "off"], stdout=out,
                            stderr=err)
    try:
        port = None
        deadline = time.monotonic() + 60
        while port is None and time.monotonic() < deadline and proc.poll() is None:
            m = re.search(rb'"event_id":"started","data":"\{\\"port\\":\\"(\d+)', open(out.name, "rb").read())
            if m:
                port = int(m.group(1))
            time.sleep(0.05)
        if port is None:
            print("differential: the headless proxy did not start:")
            print(open(err.name, errors="replace").read()[-4000:])
            return 1
        failures, judged = [], []
        all_cases = cases(f"http://127.0.0.1:{origin.port}/cNN".encode())
        for i, (name, _, _) in enumerate(all_cases):
            base = f"http://127.0.0.1:{origin.port}/c{i}".encode()
            _, stream, meant = cases(base)[i]
            statuses = through_proxy(port, stream)
            proxy_reqs = origin.requests_of(f"/c{i}")
            proxy_refused = any(s == 400 for s in statuses)
            h11_reqs, why = h11_requests(stream)
            h11_reqs = [(t[len(base.decode()):], b) for t, b in h11_reqs]
            h11_refused = why is not None
            common = min(len(proxy_reqs), len(h11_reqs))
            line = f"{name}: proxy {'refused' if proxy_refused else 'accepted'} and sent {proxy_reqs}; " \
                   f"h11 {why or 'accepted'} after {h11_reqs}"
            if proxy_reqs[:common] != h11_reqs[:common]:
                failures.append("requests differ: " + line)
                continue
            if proxy_refused == h11_refused:
                if not proxy_refused and proxy_reqs != h11_reqs:
                    failures.append("both accept, boundaries differ: " + line)
                continue
            verdict = JUDGED.get(name)
            if verdict is None:
                failures.append("not judged: " + line)
                continue
            judged.append((name, f"  {name} ({verdict[0]}: {verdict[1]}): {line}"))
            if verdict[0] == "refuse" and not proxy_refused:
                failures.append("judged refuse, proxy accepted: " + line)
            if verdict[0] == "keep" and (proxy_refused or proxy_reqs != meant):
                failures.append("judged keep, proxy did not forward what was meant: " + line)
        print(f"differential: {len(all_cases)} streams, {len(judged)} judged differences:")
        print("\n".join(text for _, text in judged))
        stale = set(JUDGED) - {name for name, _ in judged}
        if stale:
            failures.append(f"judged cases where the parsers no longer differ: {sorted(stale)}")
        if failures:
            print("differential: FAILED")
            print("\n".join(failures))
            return 1
        return 0
    finally:
        proc.send_signal(2)
        time.sleep(0.3)
        proc.send_signal(2)
        try:
            status = proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = "killed"
        if status != 0:
            print(f"differential: the headless proxy ended with status {status}:")
            print(open(err.name, errors="replace").read()[-4000:])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
