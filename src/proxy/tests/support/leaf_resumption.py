#!/usr/bin/python3
"""Through a running proxy in safe mode: a TLS 1.2 session with an analytics host (intercepted),
then COUNT tunnels to other hosts (passed through), each after another tunnel to the analytics
host, as a phone's traffic mixes them, then that session offered again. Prints "resumed" when the
proxy still held the analytics host's leaf, whose session cache it is, else "not resumed". The
tunnels carry only the start of a TLS record, and the passed-through ones lead to a closed port on
loopback, so nothing leaves the machine.

    leaf_resumption.py PROXY_PORT CA_PEM COUNT
"""
import socket
import ssl
import sys

port, ca, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
HOST = "app-measurement.com"


def tunnel(authority):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit(f"the proxy closed the CONNECT to {authority}")
        head += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"CONNECT {authority}: {head!r}")
    return s


context = ssl.create_default_context(cafile=ca)
context.maximum_version = ssl.TLSVersion.TLSv1_2  # resumption by the leaf's own session cache


def handshake(session=None):
    with context.wrap_socket(tunnel(f"{HOST}:443"), server_hostname=HOST, session=session) as tls:
        return tls.session, tls.session_reused


def decided(authority):
    """A tunnel whose first bytes are the start of a TLS record, kept until the proxy ends it."""
    with tunnel(authority) as s:
        s.sendall(b"\x16\x03\x01\x00")
        s.shutdown(socket.SHUT_WR)
        while s.recv(4096):
            pass


session, _ = handshake()
for i in range(count):
    decided(f"{HOST}:443")
    decided(f"127.1.{i // 256}.{i % 256}:9")
_, reused = handshake(session)
print("resumed" if reused else "not resumed")
