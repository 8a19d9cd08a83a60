"""The iPhone on the Wi-Fi, simulated by real clients: curl and openssl s_client, set up to use the
application's proxy and to trust only the CA that the proxy handed out."""
import base64
import gzip
import json
import os
import struct
import subprocess

CA_PAGE = "http://ca.orvalis.invalid/"


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def __repr__(self):
        return f"Response({self.status}, {self.headers}, {self.body[:200]!r})"


class Phone:
    def __init__(self, proxy_host, proxy_port, folder):
        self.proxy = f"{proxy_host}:{proxy_port}"
        self.folder = folder
        self.ca_file = os.path.join(folder, "ca-orvalis.pem")

    def curl(self, url, *args, ca=None, data=None):
        """One request through the proxy (a POST of `data` when given); raw bytes back, nothing
        decoded on the phone's side."""
        head = os.path.join(self.folder, "head.txt")
        body = os.path.join(self.folder, "body.bin")
        if data is not None:
            upload = os.path.join(self.folder, "upload.bin")
            with open(upload, "wb") as f:
                f.write(data)
            args = ("--data-binary", "@" + upload, *args)
        cmd = ["curl", "-sS", "--max-time", "20", "-x", f"http://{self.proxy}", "-D", head, "-o", body,
               "--cacert", ca or self.ca_file, *args, url]
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            raise AssertionError(f"curl {url} failed ({run.returncode}): {run.stderr}")
        with open(head, "rb") as f:
            blocks = f.read().decode("latin-1").strip().split("\r\n\r\n")
        lines = blocks[-1].split("\r\n")  # after the proxy's "200 Connection established"
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers.setdefault(k.strip().lower(), v.strip())
        with open(body, "rb") as f:
            return Response(int(lines[0].split()[1]), headers, f.read())

    def download_ca(self):
        """Opens the proxy's certificate page, as the user does in Safari, and keeps the file."""
        r = self.curl(CA_PAGE, ca="/dev/null")
        with open(self.ca_file, "wb") as f:
            f.write(r.body)
        return r

    def verifies(self, host, ca):
        """Opens a tunnel to host:443 with openssl s_client: does the certificate the phone meets
        there verify against `ca` alone?"""
        run = subprocess.run(["openssl", "s_client", "-proxy", self.proxy, "-connect", f"{host}:443",
                              "-servername", host, "-CAfile", ca, "-verify_hostname", host, "-brief"],
                             input="", capture_output=True, text=True, timeout=20)
        return "Verification: OK" in run.stdout + run.stderr

    def raw_https(self, host, request, ca):
        """Sends the bytes of one HTTP/1.1 request through a tunnel with openssl s_client."""
        run = subprocess.run(["openssl", "s_client", "-proxy", self.proxy, "-connect", f"{host}:443",
                              "-servername", host, "-CAfile", ca, "-verify_return_error", "-verify_hostname", host,
                              "-quiet", "-ign_eof"],
                             input=request, capture_output=True, timeout=20)
        if run.returncode != 0 and not run.stdout:
            raise AssertionError(f"s_client to {host} failed: {run.stderr.decode(errors='replace')}")
        return run.stdout


# The Firebase measurement batch, written as the SDK writes it: protobuf wire format.

def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(no, value):
    """One field: ints as varints, floats as 64-bit doubles, text and messages length-delimited."""
    if isinstance(value, bool) or isinstance(value, int):
        return varint(no << 3) + varint(value)
    if isinstance(value, float):
        return varint(no << 3 | 1) + struct.pack("<d", value)
    data = value.encode() if isinstance(value, str) else value
    return varint(no << 3 | 2) + varint(len(data)) + data


def parameter(name, value):
    """A Parameter: text (2), integer (3), double (5); a list of dicts becomes items (6)."""
    out = field(1, name)
    if isinstance(value, str):
        out += field(2, value)
    elif isinstance(value, int):
        out += field(3, value)
    elif isinstance(value, float):
        out += field(5, value)
    else:
        for item in value:
            out += field(6, b"".join(field(6, parameter(k, v)) for k, v in item.items()))
    return out


def event(name, params, ts):
    return field(2, name) + field(3, ts) + b"".join(field(1, parameter(k, v)) for k, v in params.items())


def measurement_batch(app_id, events, user_properties, ts=1734342000000):
    bundle = field(1, 1)
    bundle += b"".join(field(2, event(name, params, ts + i)) for i, (name, params) in enumerate(events))
    bundle += b"".join(field(3, field(1, ts) + field(2, k) + field(3, v)) for k, v in user_properties.items())
    bundle += (field(4, ts + 5000) + field(5, ts) + field(6, ts + 10) + field(8, "ios") + field(9, "17.2")
               + field(10, "iPhone15,2") + field(12, 60) + field(14, app_id) + field(16, "4.1.2")
               + field(17, 104000) + field(21, "7C5A3F0E9B2D4A1C8E6F0B3D5A7C9E1F") + field(23, 3)
               + field(25, "1:1234567890:ios:abcdef0123456789"))
    return field(1, bundle)


def gzipped(data):
    return gzip.compress(data)


def b64url(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")
