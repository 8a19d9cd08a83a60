#!/usr/bin/python3
"""An HTTP/2 client for the engine's tests, on python3-h2 with prior knowledge.

Usage: h2_peer.py PORT PLAN [CAFILE [CONNECT]]. PLAN is JSON: a list of steps run in order on
one connection; the result is a JSON list with one entry per step, printed on standard output.
With CAFILE the connection is TLS to a server whose certificate that CA signed; it offers "h2"
and "http/1.1" by ALPN and sends the preface whatever the server chose. With CONNECT (an
authority) the port is a proxy: the connection first asks it for a tunnel there, and TLS runs
inside, for the tunnel's host.

Steps ("op"):
  settings  the server's SETTINGS and the connection window it opened
  alpn      the application protocol the TLS handshake settled on (null without one)
  requests  {"streams": [stream, ...]}: all sent at once, each read to its end
  stall     {"big": stream, "small": [stream, ...], "hold_ms": n}: `big` gets no stream window
            beyond the first 65,535 bytes until every `small` stream is done and `hold_ms`
            passed; then it is read to its end
  cancel    {"stream": stream, "after": n}: reads n bytes of the body, then resets the stream
  raw       {"hex": "..."}: writes the bytes, then reads until the server closes
  wait_close  reads until the server closes, answering its pings
  http1_get {"url": absolute URL}: the same through the port as an HTTP/1.1 proxy, on a
            connection of its own; the status
  pause     {"ms": n}: takes in what the server sends for that long
  bomb      {"stream": stream, "count": n, "hold_ms": m}: opens `count` copies of the stream at
            once, takes in what the server sends for `hold_ms`, then closes the connection;
            {"status": {status: streams}, "reset": {code: streams}}
  rapid_reset  {"stream": stream, "count": n}: opens and at once resets the stream, `count`
            times, as fast as the server's stream limit lets it, until the server ends the
            connection; the number of streams opened
  tunnel    {"authority", "send": text, "tls": server name, "cafile", "alpn": [names]}: a
            CONNECT stream; once it is answered 200, `send` goes through the tunnel, and what
            comes back is read. Plain: our side ends right after `send`, and the stream is read
            to its end. With "tls", the tunnel carries TLS to that name under `cafile`: `send`
            goes inside, what comes back is read until the server's close_notify (or the
            stream's end), which is answered with ours and the end of our side. The stream's
            result, with "received" (the tunnel's bytes as text), "tls_closed" (a close_notify
            came) and "alpn"
A stream: {"method", "path", "authority", "scheme", "headers": [[k, v]], "body": text,
"body_size": n (zero bytes, sent in frames of 16,384), "expect_continue": bool,
"header_repeat": [name, value length, count] (one field sent that often)}. A CONNECT
carries :scheme and :path only when "path" is given.
A stream's result: {"status", "headers", "informational", "body" (text, up to 64 KiB),
"length", "all_x" (every byte was 'x'), "reset" (error code), "order" (0 for the stream that
ended first on the connection, and so on)}.
"""
import http.client
import json
import os
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
from hyperframe.frame import Frame, PingFrame

TIMEOUT = 30


class Peer:
    def __init__(self, port, cafile=None, connect=None):
        self.port = port
        # H2_PEER_FROM: the address to connect from, for a client elsewhere on the network.
        source = (os.environ["H2_PEER_FROM"], 0) if os.environ.get("H2_PEER_FROM") else None
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                             source_address=source)
        host = "127.0.0.1"
        if connect:
            self.sock.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                              % (connect.encode(), connect.encode()))
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += self.sock.recv(1)
            if not head.startswith(b"HTTP/1.1 200"):
                raise ConnectionError(head.decode("latin-1"))
            host = connect.rsplit(":", 1)[0]
        if cafile:
            ctx = ssl.create_default_context(cafile=cafile)
            ctx.set_alpn_protocols(["h2", "http/1.1"])
            self.sock = ctx.wrap_socket(self.sock, server_hostname=host)
        config = h2.config.H2Configuration(client_side=True, header_encoding="latin-1",
                                           validate_outbound_headers=False,
                                           normalize_outbound_headers=False,
                                           validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.flush()
        self.streams = {}
        self.stalled = set()
        self.remote_settings = None
        self.closed = False
        self.goaway = None
        self.ended = 0

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        data = self.sock.recv(1 << 20)
        if not data:
            self.closed = True
            return
        for ev in self.conn.receive_data(data):
            self.on_event(ev)
        self.flush()

    def on_event(self, ev):
        st = self.streams.get(getattr(ev, "stream_id", None))
        if isinstance(ev, h2.events.RemoteSettingsChanged):
            self.remote_settings = {int(k): v.new_value for k, v in ev.changed_settings.items()}
        elif isinstance(ev, h2.events.InformationalResponseReceived) and st:
            st["informational"].append(int(dict(ev.headers)[":status"]))
            if st.get("waiting_continue"):
                st["waiting_continue"] = False
                self.send_body(ev.stream_id, st)
        elif isinstance(ev, h2.events.ResponseReceived) and st:
            st["status"] = int(dict(ev.headers)[":status"])
            st["headers"] = [[k, v] for k, v in ev.headers if not k.startswith(":")]
        elif isinstance(ev, h2.events.DataReceived) and st:
            if "raw" in st:
                st["raw"] += ev.data
            st["length"] += len(ev.data)
            st["all_x"] = st["all_x"] and ev.data.count(b"x") == len(ev.data)
            if len(st["body"]) < 65536:
                st["body"] += ev.data.decode("latin-1")
            if ev.stream_id in self.stalled:
                self.conn.increment_flow_control_window(ev.flow_controlled_length)
                st["unacked"] += ev.flow_controlled_length
            else:
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded) and st:
            self.end(st)
        elif isinstance(ev, h2.events.StreamReset) and st:
            st["reset"] = ev.error_code
            self.end(st)
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.goaway = {"error_code": ev.error_code, "last_stream_id": ev.last_stream_id}

    def end(self, st):
        if not st["done"]:
            st["done"] = True
            st["order"] = self.ended
            self.ended += 1

    def open(self, spec):
        sid = self.conn.get_next_available_stream_id()
        method = spec.get("method", "GET")
        headers = [(":method", method)]
        if method != "CONNECT" or "path" in spec:
            headers += [(":scheme", spec.get("scheme", "http")), (":path", spec.get("path", "/"))]
        if spec.get("authority") is not None:
            headers.append((":authority", spec["authority"]))
        headers += [tuple(h) for h in spec.get("headers", [])]
        if "header_repeat" in spec:
            name, length, count = spec["header_repeat"]
            headers += [(name, "a" * length)] * count
        body = spec.get("body", "").encode("latin-1")
        size = spec.get("body_size", 0)
        has_body = bool(body) or size > 0
        self.streams[sid] = st = self.new_stream(payload=body, size=size)
        if spec.get("expect_continue"):
            headers.append(("expect", "100-continue"))
        self.conn.send_headers(sid, headers, end_stream=not has_body)
        if has_body and spec.get("expect_continue"):
            st["waiting_continue"] = True
        elif has_body:
            self.send_body(sid, st)
        self.flush()
        return sid

    @staticmethod
    def new_stream(payload=b"", size=0):
        return {"status": None, "headers": [], "informational": [], "body": "", "length": 0,
                "all_x": True, "reset": None, "done": False, "unacked": 0, "payload": payload,
                "size": size, "order": None}

    def tunnel(self, step):
        sid = self.conn.get_next_available_stream_id()
        self.streams[sid] = st = self.new_stream()
        st["raw"] = bytearray()
        self.conn.send_headers(sid, [(":method", "CONNECT"), (":authority", step["authority"])],
                               end_stream=False)
        self.flush()
        self.wait([sid], until=lambda: st["status"] is not None)
        received, closed, alpn = b"", False, None
        if st["status"] == 200 and not st["done"]:
            data = step.get("send", "").encode("latin-1")
            if "tls" in step:
                received, closed, alpn = self.tls_through(sid, st, step, data)
            else:
                self.send_tunnel(sid, data)
                self.conn.end_stream(sid)
                self.flush()
                self.wait([sid])
                received = bytes(st["raw"])
        self.wait([sid])
        out = self.result(sid)
        out.update({"received": received.decode("latin-1"), "tls_closed": closed, "alpn": alpn})
        return out

    def send_tunnel(self, sid, data):
        if self.streams[sid]["done"]:
            return
        for i in range(0, len(data), 16384):
            self.conn.send_data(sid, data[i:i + 16384])
        self.flush()

    def tls_through(self, sid, st, step, data):
        ctx = ssl.create_default_context(cafile=step["cafile"])
        if "alpn" in step:
            ctx.set_alpn_protocols(step["alpn"])
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_hostname=step["tls"])

        def run(op):
            while True:
                try:
                    return op()
                except ssl.SSLWantReadError:
                    self.send_tunnel(sid, outgoing.read())
                    while not st["raw"] and not st["done"]:
                        self.pump()
                    if st["raw"]:
                        incoming.write(bytes(st["raw"]))
                        st["raw"].clear()
                    else:
                        incoming.write_eof()

        run(tls.do_handshake)
        tls.write(data)
        received, closed = b"", False
        while True:
            try:
                chunk = run(lambda: tls.read(65536))
            except (ssl.SSLEOFError, ssl.SSLSyscallError):
                break
            if not chunk:  # the close_notify
                closed = True
                break
            received += chunk
        try:
            tls.unwrap()
        except ssl.SSLError:
            pass
        self.send_tunnel(sid, outgoing.read())
        if not st["done"]:
            self.conn.end_stream(sid)
            self.flush()
        return received, closed, tls.selected_alpn_protocol()

    def send_body(self, sid, st):
        # Bodies are sent as the windows allow, from `wait`.
        st["to_send"] = memoryview(st["payload"] if st["payload"] else bytes(st["size"]))

    def drive_upload(self, sid, st):
        """Sends one frame of the body, as far as the windows allow; True when it sent any."""
        data = st.get("to_send")
        if data is None:
            return False
        room = min(self.conn.local_flow_control_window(sid), 16384)
        if room <= 0 and data:
            return False
        part, data = data[:room], data[room:]
        self.conn.send_data(sid, part.tobytes(), end_stream=not data)
        st["to_send"] = data if data else None
        return True

    def drive_uploads(self, sids):
        # A frame per stream in turn, so that one stream's body does not take all the
        # connection's window.
        while any([self.drive_upload(s, self.streams[s]) for s in sids
                   if not self.streams[s]["done"]]):
            pass

    def wait(self, sids, until=None):
        deadline = time.monotonic() + TIMEOUT
        while not all(self.streams[s]["done"] for s in sids) and not self.closed:
            if until and until():
                return
            if time.monotonic() > deadline:
                raise TimeoutError("streams did not end")
            # A stream the server has ended takes no more of its body.
            self.drive_uploads(sids)
            self.flush()
            self.pump()

    def take_in(self, ms):
        until = time.monotonic() + ms / 1000
        self.sock.settimeout(0.05)
        while time.monotonic() < until and not self.closed:
            try:
                self.pump()
            except socket.timeout:
                pass
        self.sock.settimeout(TIMEOUT)

    def result(self, sid):
        st = self.streams[sid]
        return {k: st[k] for k in ("status", "headers", "informational", "body", "length",
                                   "all_x", "reset", "order")}

    def step(self, step):
        op = step["op"]
        if op == "settings":
            while self.remote_settings is None:
                self.pump()
            self.sock.settimeout(0.3)
            try:  # the window update travels right behind the settings
                while self.conn.outbound_flow_control_window <= 65535:
                    self.pump()
            except socket.timeout:
                pass
            self.sock.settimeout(TIMEOUT)
            return {"settings": {str(k): v for k, v in self.remote_settings.items()},
                    "connection_window": self.conn.outbound_flow_control_window}
        if op == "alpn":
            tls = isinstance(self.sock, ssl.SSLSocket)
            return self.sock.selected_alpn_protocol() if tls else None
        if op == "requests":
            sids = [self.open(s) for s in step["streams"]]
            self.wait(sids)
            return [self.result(s) for s in sids]
        if op == "stall":
            big = self.open(step["big"])
            self.stalled.add(big)
            small = [self.open(s) for s in step["small"]]
            self.wait(small)
            seen_while_stalled = self.streams[big]["length"]
            self.take_in(step.get("hold_ms", 0))
            seen_while_stalled = max(seen_while_stalled, self.streams[big]["length"])
            self.stalled.discard(big)
            st = self.streams[big]
            self.conn.acknowledge_received_data(st["unacked"], big)
            # Wider windows for the rest, so the big body is read quickly.
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 23})
            self.conn.increment_flow_control_window(1 << 23)
            self.flush()
            self.wait([big])
            return {"big": self.result(big), "big_seen_while_stalled": seen_while_stalled,
                    "small": [self.result(s) for s in small]}
        if op == "cancel":
            sid = self.open(step["stream"])
            self.wait([sid], until=lambda: self.streams[sid]["length"] >= step["after"])
            self.conn.reset_stream(sid)
            self.flush()
            return self.result(sid)
        if op == "raw":
            self.sock.sendall(bytes.fromhex(step["hex"]))
            return {"frames": self.read_to_close(answer_pings=False)}
        if op == "http1_get":
            other = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
            other.request("GET", step["url"])
            status = other.getresponse().status
            other.close()
            return status
        if op == "pause":
            self.take_in(step["ms"])
            return None
        if op == "bomb":
            sids = [self.open(step["stream"]) for _ in range(step["count"])]
            self.take_in(step["hold_ms"])
            status, reset = {}, {}
            for sid in sids:
                st = self.streams[sid]
                if st["status"] is not None:
                    status[str(st["status"])] = status.get(str(st["status"]), 0) + 1
                if st["reset"] is not None:
                    reset[str(st["reset"])] = reset.get(str(st["reset"]), 0) + 1
            self.sock.close()
            self.closed = True
            return {"status": status, "reset": reset}
        if op == "rapid_reset":
            opened = 0
            try:
                while opened < step["count"] and not self.goaway and not self.closed:
                    sid = self.open(step["stream"])
                    self.conn.reset_stream(sid)
                    opened += 1
                    if opened % 50 == 0:
                        self.flush()
                        self.take_in(1)
                self.flush()
                self.take_in(200)
            except (h2.exceptions.ProtocolError, OSError):
                pass  # the server ended the connection
            return opened
        if op == "tunnel":
            return self.tunnel(step)
        if op == "wait_close":
            return {"frames": self.read_to_close(answer_pings=True)}
        raise ValueError(op)


    def read_to_close(self, answer_pings):
        # Frame by frame, outside h2's state machine (which stops at the first GOAWAY).
        data = b""
        frames = []
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return frames
            data += chunk
            parsed, data = parse_frames(data)
            for frame in parsed:
                frames.append(describe(frame))
                if answer_pings and frame.type == 0x6 and "ACK" not in frame.flags:
                    ack = PingFrame(0, opaque_data=frame.opaque_data)
                    ack.flags.add("ACK")
                    self.sock.sendall(ack.serialize())


def describe(frame):
    entry = {"type": frame.type, "stream_id": frame.stream_id, "flags": sorted(frame.flags)}
    for attr in ("error_code", "last_stream_id"):
        if hasattr(frame, attr):
            entry[attr] = getattr(frame, attr)
    return entry


def parse_frames(data):
    """The whole frames at the start of `data`, and the rest."""
    frames = []
    while len(data) >= 9:
        frame, length = Frame.parse_frame_header(memoryview(data[:9]))
        if len(data) < 9 + length:
            break
        frame.parse_body(memoryview(data[9:9 + length]))
        data = data[9 + length:]
        frames.append(frame)
    return frames, data


def main():
    peer = Peer(int(sys.argv[1]), *sys.argv[3:5])
    out = []
    for step in json.loads(sys.argv[2]):
        out.append(peer.step(step))
    if peer.goaway:
        out.append({"goaway": peer.goaway})
    print(json.dumps(out))


if __name__ == "__main__":
    main()
