"""A small origin server for the tunnel tests: HTTPS (or plain HTTP) on loopback.

Usage: tls_origin.py CERT KEY BROTLI_FILE   (CERT "-" serves plain HTTP)
Prints the port on the first line of stdout, then serves until stdin closes.

  /hello   -> "hello from origin" (text/plain)
  /brotli  -> the bytes of BROTLI_FILE with Content-Encoding: br and a Content-Length
  /echo    -> the request line and headers it received, one per line
"""
import http.server
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    brotli_body = b""

    def log_message(self, *args):
        pass

    def send_body(self, body, content_type, extra=()):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/hello":
            self.send_body(b"hello from origin", "text/plain")
        elif self.path == "/brotli":
            self.send_body(self.brotli_body, "application/json", [("Content-Encoding", "br")])
        elif self.path == "/echo":
            lines = [self.requestline] + [f"{k}: {v}" for k, v in self.headers.items()]
            self.send_body(("\n".join(lines) + "\n").encode(), "text/plain")
        else:
            self.send_error(404)


def main():
    cert, key, brotli_file = sys.argv[1:4]
    with open(brotli_file, "rb") as f:
        Handler.brotli_body = f.read()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert != "-":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
