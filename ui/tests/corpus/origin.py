#!/usr/bin/python3
"""The collectors' stand-in: answers every request with 200 on port 443 (TLS, any of the
corpus's names) and port 80, and writes each request it received as one JSON line
(method, host, target, headers, body in base64) to the given file."""
import base64
import http.server
import json
import ssl
import sys
import threading

log_path, cert, key = sys.argv[1:4]
lock = threading.Lock()


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        line = {"method": self.command, "host": self.headers.get("Host"), "target": self.path,
                "tls": isinstance(self.connection, ssl.SSLSocket),
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": base64.b64encode(body).decode()}
        with lock, open(log_path, "a") as f:
            f.write(json.dumps(line) + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "image/gif")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = handle_one

    def log_message(self, *args):
        pass


def serve(port, tls):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Recorder)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


threading.Thread(target=serve, args=(80, False), daemon=True).start()
print("ready", flush=True)
serve(443, True)
