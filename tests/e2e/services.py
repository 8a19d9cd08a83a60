"""What the application talks to besides the phone, all on loopback: a fake of the maker's web
service (at the test build's api_endpoint) and the test origin that stands in for the analytics
collection servers, with a CA of its own that only the test build's upstream client trusts."""
import gzip
import http.server
import json
import os
import ssl
import threading
import urllib.parse

from harness import HERE, OUT

with open(os.path.join(HERE, "settings.json")) as f:
    SETTINGS = json.load(f)
API = urllib.parse.urlsplit(SETTINGS["api_endpoint"])

NEWS = [
    {"title": "Orvalis 1.2.4 reads Snowplow schemas", "url": "https://news.example.org/snowplow-schemas"},
    {"title": "Debugging Firebase on iOS without a cable", "url": "https://news.example.org/ios-wifi"},
]
ANNOUNCEMENT = "<b>Scheduled maintenance</b> on Sunday: the news feed may be late."
SCHEMA_URI = "iglu:com.example.shop/button_click/jsonschema/1-0-2"
SCHEMA_LIST = [SCHEMA_URI, "iglu:com.snowplowanalytics.snowplow/unstruct_event/jsonschema/1-0-0",
               "iglu:com.snowplowanalytics.mobile/screen/jsonschema/1-0-0"]


def schema(uri):
    vendor, name, form, version = uri[len("iglu:"):].split("/")
    return {"self": {"vendor": vendor, "name": name, "format": form, "version": version},
            "type": "object", "properties": {"label": {"type": "string"}}}


class Recorder:
    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()

    def add(self, record):
        with self.lock:
            self.requests.append(record)

    def clear(self):
        with self.lock:
            self.requests.clear()

    def paths(self):
        with self.lock:
            return [r["path"] for r in self.requests]

    def find(self, predicate):
        with self.lock:
            return [r for r in self.requests if predicate(r)]


class FakeMakerService(http.server.ThreadingHTTPServer):
    """Answers "/api/ping", "/api/feed", the Snowplow schema relay and the update check."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.recorder = Recorder()
        self.ping = {"status": "ok"}
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def cors(handler):
                handler.send_header("Access-Control-Allow-Origin", "*")
                handler.send_header("Access-Control-Allow-Headers", "*")
                handler.send_header("Access-Control-Allow-Methods", "GET")

            def answer(handler, status, body, content_type="application/json"):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                handler.send_response(status)
                handler.cors()
                handler.send_header("Content-Type", content_type)
                handler.send_header("Content-Length", str(len(data)))
                handler.end_headers()
                handler.wfile.write(data)

            def do_OPTIONS(handler):
                handler.send_response(204)
                handler.cors()
                handler.end_headers()

            def do_GET(handler):
                path = urllib.parse.unquote(handler.path)
                service.recorder.add({"path": path, "headers": {k.lower(): v for k, v in handler.headers.items()}})
                details = "/api/proxy/sp/iglu/details/"
                if path == "/api/ping":
                    handler.answer(200, service.ping)
                elif path == "/api/feed":
                    handler.answer(200, {"feed": NEWS, "announcements": [{"html": ANNOUNCEMENT}, {"html": "second"}]})
                elif path == "/api/proxy/sp/iglu/list":
                    handler.answer(200, SCHEMA_LIST)
                elif path.startswith(details) and "iglu:" + path[len(details):] in SCHEMA_LIST:
                    handler.answer(200, schema("iglu:" + path[len(details):]))
                elif path.startswith("/api/updates/"):
                    handler.answer(200, {"version": "1.2.4", "notes": "", "url": "", "signature": ""})
                else:
                    handler.answer(404, {"error": "not here"})

            def log_message(handler, *args):
                pass

        super().__init__((API.hostname, API.port), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()


class TestOrigin(http.server.ThreadingHTTPServer):
    """The analytics collection servers: HTTPS on loopback port 443 for every name of
    tests/e2e/hosts, with the certificate tests/e2e/build.sh made. Records each request whole and answers with a gzip-coded body, so the test
    can tell a response the proxy decoded from one that passed through untouched."""

    daemon_threads = True
    allow_reuse_address = True
    ANSWER = b"collected by the test origin\n"

    def __init__(self):
        self.recorder = Recorder()
        folder = os.path.join(OUT, "origin")  # made by tests/e2e/build.sh
        self.ca_file = os.path.join(folder, "ca.pem")
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_any(handler):
                length = int(handler.headers.get("Content-Length") or 0)
                body = handler.rfile.read(length) if length else b""
                origin.recorder.add({"method": handler.command, "host": handler.headers.get("Host"),
                                     "path": handler.path, "body": body,
                                     "headers": {k.lower(): v for k, v in handler.headers.items()}})
                data = gzip.compress(TestOrigin.ANSWER)
                handler.send_response(200)
                handler.send_header("Content-Type", "text/plain")
                handler.send_header("Content-Encoding", "gzip")
                handler.send_header("Content-Length", str(len(data)))
                handler.end_headers()
                handler.wfile.write(data)

            do_GET = do_POST = handle_any

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 443), Handler)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(folder, "origin.pem"), os.path.join(folder, "origin.key"))
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so one stalled client holds up no other.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()

    def stop(self):
        self.shutdown()
        self.server_close()
