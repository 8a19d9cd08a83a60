#!/usr/bin/python3
"""Firebase uploads (encoded by the protobuf runtime, not by our decoder) over HTTP/1.1 and HTTP/2
inside CONNECT tunnels, gzip-coded, without a Content-Type and to a host in mixed case; Adobe
image requests with parameters from Adobe's public list; all through the proxy.
Usage: send_python.py PROXY_PORT PROXY_CA PROTO_DIR"""
import gzip
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import urllib.parse

import h2.config
import h2.connection
import h2.events

port, proxy_ca, proto_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "values.json")) as f:
    HARD = json.load(f)

out = tempfile.mkdtemp(prefix="corpus_pb_")
subprocess.run(["/usr/bin/protoc", "-I", proto_dir, "--python_out", out,
                os.path.join(proto_dir, "measurement_batch.proto")], check=True)
sys.path.insert(0, out)
import measurement_batch_pb2 as pb  # noqa: E402

U64 = 1 << 64


def param(p, name, value):
    p.name = name
    if isinstance(value, str):
        p.string_value = value
    elif isinstance(value, int):
        p.int_value = value % U64  # int64 on the wire: its two's-complement pattern
    elif isinstance(value, tuple):
        p.float_value = value[1]
    else:
        p.double_value = value


def batch(app_id, seed):
    b = pb.Batch()
    bundle = b.bundles.add()
    bundle.protocol_version = 1
    bundle.app_id = app_id
    bundle.platform = "ios"
    bundle.time_zone_offset_minutes = -120
    bundle.start_timestamp_millis = 9007199254740993
    bundle.app_instance_id = "007" + seed
    screen = bundle.events.add()
    screen.name = "_vs"
    screen.timestamp_millis = 1718000000000
    for name, value in [("_sc", "Home ⌂"), ("_sn", "主页"), ("_si", -9007199254740993), ("_et", 0), ("_o", "auto")]:
        param(screen.parameters.add(), name, value)
    custom = bundle.events.add()
    custom.name = "hard_values"
    for i, value in enumerate(HARD):
        param(custom.parameters.add(), f"text_{i}", value)
    for name, value in [("minus_one", -1), ("past_2_53", 9007199254740993), ("int64_min", -(1 << 63)),
                        ("uint_max_pattern", (1 << 63) - 1), ("zero", 0), ("leading_zero_text", "0042"),
                        ("a_double", 1234.5678), ("a_float", ("f", 0.1))]:
        param(custom.parameters.add(), name, value)
    purchase = bundle.events.add()
    purchase.name = "purchase"
    for name, value in [("coupon", "SUMMER=50%"), ("currency", "EUR"), ("value", 19.99), ("transaction_id", "T-0001")]:
        param(purchase.parameters.add(), name, value)
    cart = bundle.events.add()
    cart.name = "add_to_cart"
    items = cart.parameters.add()
    items.name = "items"
    for sku, price in [("SKU_1", 9.5), ("SKU_ñ", 20.25)]:
        item = items.items.add()
        for name, value in [("item_id", sku), ("item_name", "Café \"au lait\""), ("price", price), ("quantity", 3)]:
            param(item.parameters.add(), name, value)
    for name, value in [("debt", -5), ("plan", "gold 🥇"), ("big", 9007199254740993)]:
        prop = bundle.user_properties.add()
        prop.name = name
        prop.set_timestamp_millis = 1718000000000
        if isinstance(value, int):
            prop.int_value = value % U64
        else:
            prop.string_value = value
    return b.SerializeToString()


def tunnel(host):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(f"CONNECT {host}:443 HTTP/1.1\r\nHost: {host}:443\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    assert head.startswith(b"HTTP/1.1 200"), head
    ctx = ssl.create_default_context(cafile=proxy_ca)
    return ctx.wrap_socket(sock, server_hostname=host)


def post_h1(host, body, headers):
    tls = tunnel(host)
    head = f"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    tls.sendall(head.encode() + b"\r\n" + body)
    answer = tls.recv(4096)
    assert answer.startswith(b"HTTP/1.1 200"), answer
    tls.close()


def post_h2(host, body, headers):
    # The proxy offers no h2 by ALPN: the client opens with the preface, as prior knowledge.
    tls = tunnel(host)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "POST"), (":authority", host), (":scheme", "https"), (":path", "/a"),
                            ("content-length", str(len(body)))] + list(headers.items()))
    conn.send_data(sid, body, end_stream=True)
    tls.sendall(conn.data_to_send())
    status = None
    done = False
    while not done:
        data = tls.recv(65535)
        assert data, "connection closed"
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                status = dict(event.headers)[b":status"]
            if isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                done = True
        tls.sendall(conn.data_to_send())
    assert status == b"200", status
    tls.close()


post_h1("app-measurement.com", batch("com.corpus.h1", "1"), {"Content-Type": "application/x-www-form-urlencoded"})
post_h1("app-measurement.com", gzip.compress(batch("com.corpus.gzip", "2")),
        {"Content-Type": "application/octet-stream", "Content-Encoding": "gzip"})
post_h1("app-analytics-services.com", batch("com.corpus.untyped", "3"), {})
post_h1("Region1.App-Measurement.COM", batch("com.corpus.mixedcase", "4"), {"Content-Type": "application/octet-stream"})
post_h2("app-analytics-services-att.com", batch("com.corpus.h2", "5"), {"content-type": "application/x-protobuf"})
post_h2("App-Measurement.com", gzip.compress(batch("com.corpus.h2gzip", "6")), {"content-encoding": "gzip"})

# Adobe image requests: page, link and commerce calls with variables of Adobe's parameter list.
adobe = [
    ("acme.sc.omtrdc.net", "/b/ss/acme-prod,acme-global/1/JS-2.23.0/s1234", [
        ("AQB", "1"), ("ndh", "1"), ("pageName", "Home: Café ☕"), ("g", "https://shop.test/caf%C3%A9?q=a+b"),
        ("r", "https://ref.test/?x=%25zz"), ("cc", "EUR"), ("ch", "Shop & Co"), ("server", "web-01"),
        ("v1", "007"), ("v2", "a+b=c"), ("c1", "D=pageName"), ("c2", "D=server"), ("c3", "商品 \"quoted\" \\ back"),
        ("events", "event1,purchase"), ("products", ";SKU_1;1;9.99"), ("purchaseID", "P-0001"), ("AQE", "1")]),
    ("metrics.2o7.net", "/b/ss/acme-dev/1/JS-2.23.0/s5678", [
        ("AQB", "1"), ("pe", "lnk_o"), ("pev2", "Download 📄"), ("pageName", "line\nbreak\ttab"),
        ("v10", "+plus"), ("c10", "100%"), ("AQE", "1")]),
]
for host, path, params in adobe:
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl.create_default_context(cafile=proxy_ca))
    conn.set_tunnel(host, 443)
    conn.request("GET", path + "?" + urllib.parse.urlencode(params, quote_via=urllib.parse.quote))
    assert conn.getresponse().status == 200
    conn.close()
# One written by hand, with escapes no encoder makes: a bad "%zz", a raw "=" and "+" as space.
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl.create_default_context(cafile=proxy_ca))
conn.set_tunnel("acme.sc.omtrdc.net", 443)
conn.request("GET", "/b/ss/acme-prod/1/JS-2.23.0/s9?AQB=1&pageName=50%zz+off&v3=x=y&v4=%2B1&c4=%2525&AQE=1")
assert conn.getresponse().status == 200
