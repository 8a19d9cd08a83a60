"""Pieces shared by the benchmark run and the soak: a test PKI, the headless proxy and its
output, process bookkeeping. Everything listens on and dials loopback only."""

import json
import os
import signal
import socket
import subprocess
import sys
import time

LOOPBACK = "127.0.0.1"


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20.0, proc=None, host=LOOPBACK):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def run_checked(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def make_pki(work):
    """A test CA and a leaf for localhost / 127.0.0.1 signed by it (EC P-256, as the origin's)."""
    pki = os.path.join(work, "pki")
    os.makedirs(pki, exist_ok=True)
    ca_key, ca_cert = os.path.join(pki, "origin-ca.key"), os.path.join(pki, "origin-ca.pem")
    key, csr, cert = (os.path.join(pki, n) for n in ("origin.key", "origin.csr", "origin.pem"))
    if os.path.exists(cert):
        return {"ca": ca_cert, "key": key, "cert": cert}
    ext = os.path.join(pki, "leaf.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run_checked(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days", "30",
                 "-subj", "/CN=bench origin CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run_checked(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", "/CN=localhost"])
    run_checked(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                 "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", ext])
    return {"ca": ca_cert, "key": key, "cert": cert}


def rss_kib(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak(pid):
    """Starts a new VmHWM period; False where the kernel does not allow it."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Processes:
    """Everything started here, stopped by process id (group) at the end, newest first."""

    def __init__(self):
        self.procs = []

    def start(self, cmd, name, stdout=subprocess.DEVNULL, stderr=None, **kw):
        if stderr is None:
            stderr = subprocess.DEVNULL
        p = subprocess.Popen(cmd, stdout=stdout, stderr=stderr, stdin=subprocess.DEVNULL,
                             start_new_session=True, **kw)
        p.bench_name = name
        self.procs.append(p)
        return p

    def settle(self, limit=30.0, window=0.3, busy=0.1):
        """Waits until every process started here is idle: a peer that took in more than it
        served works off its backlog after its load tool has gone, and that CPU would be taken
        from whatever runs next. Returns the seconds waited and what was still busy at the
        limit."""
        start = time.monotonic()
        while True:
            live = [p for p in self.procs if p.poll() is None]
            before = {p.pid: cpu_seconds(p.pid) for p in live}
            time.sleep(window)
            still = []
            for p in live:
                a, b = before[p.pid], cpu_seconds(p.pid)
                if a is not None and b is not None and b - a > busy * window:
                    still.append(p.bench_name)
            waited = time.monotonic() - start
            if not still or waited >= limit:
                return waited, still

    def stop(self, p, sig=signal.SIGTERM, grace=5.0):
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in reversed(list(self.procs)):
            self.stop(p)


class HeadlessProxy:
    """The headless harness: our proxy as start_proxy runs it, safe mode switched as asked,
    its standard output (every "NEW HIT: " line) appended to a file."""

    def __init__(self, procs, binary, work, extra_root, safe_mode="off", name="ours", env=None):
        self.out_path = os.path.join(work, f"{name}.out")
        self.config_dir = os.path.join(work, f"{name}-config")
        os.makedirs(self.config_dir, exist_ok=True)
        # Append mode: truncating the file between scenarios leaves later writes at its start.
        self.out = open(self.out_path, "ab")
        self.out.truncate(0)
        self.procs = procs
        self.proc = procs.start([binary, "--config-dir", self.config_dir, "--extra-root", extra_root,
                                 "--safe-mode", safe_mode], name, stdout=self.out,
                                stderr=open(os.path.join(work, f"{name}.err"), "ab"), env=env)
        self.port = None
        self.safe_mode = safe_mode
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            for event in self.events():
                payload = event.get("payload") or {}
                if event.get("event") == "proxy-event" and payload.get("event_id") == "started":
                    self.port = int(json.loads(payload["data"])["port"])
                if event.get("event") == "safe-mode-reply" and self.port:
                    self.ca = os.path.join(self.config_dir, "ca", "cert.pem")
                    return
            time.sleep(0.05)
        raise RuntimeError(f"the headless proxy did not start (see {self.out_path})")

    def events(self):
        with open(self.out_path, "rb") as f:
            for line in f:
                if line.startswith(b"{"):
                    try:
                        yield json.loads(line)
                    except ValueError:
                        pass

    def hit_lines(self):
        with open(self.out_path, "rb") as f:
            for line in f:
                if line.startswith(b"NEW HIT: "):
                    yield line[9:]

    def count_hits(self):
        n, carry, mark = 0, b"\n", b"\nNEW HIT: "
        with open(self.out_path, "rb") as f:
            while chunk := f.read(1 << 22):
                data = carry + chunk
                n += data.count(mark)
                carry = data[-(len(mark) - 1):]
        return n

    def clear_output(self):
        self.out.truncate(0)

    def alive(self):
        return self.proc.poll() is None

    def interrupt_and_wait(self, timeout=10.0):
        """SIGINT stops the engine, a second ends the program; a kill by pid if it lingers."""
        for _ in range(2):
            if self.proc.poll() is not None:
                break
            try:
                self.proc.send_signal(signal.SIGINT)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout / 2)
            except subprocess.TimeoutExpired:
                pass
        code = self.proc.poll()
        self.procs.stop(self.proc)
        return code


CLOCK_TICK = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


def cpu_seconds(pid):
    """utime+stime of the whole process (exited threads included), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            # Fields after the command name, which may hold spaces: utime, stime are 14, 15.
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICK
    except (OSError, IndexError, ValueError):
        return None


class ProcCost:
    """CPU time and context switches of one process between start() and stop(), from /proc:
    utime+stime of the whole process (exited threads included) and the voluntary and
    involuntary switches summed over its threads."""

    def __init__(self, pid):
        self.pid = pid
        self.begin = None

    def sample(self):
        cpu = cpu_seconds(self.pid)
        if cpu is None:
            return None
        try:
            vol = invol = 0
            for tid in os.listdir(f"/proc/{self.pid}/task"):
                try:
                    with open(f"/proc/{self.pid}/task/{tid}/status") as f:
                        for line in f:
                            if line.startswith("voluntary_ctxt_switches:"):
                                vol += int(line.split()[1])
                            elif line.startswith("nonvoluntary_ctxt_switches:"):
                                invol += int(line.split()[1])
                except OSError:
                    pass
            return cpu, vol, invol
        except (OSError, IndexError, ValueError):
            return None

    def start(self):
        self.begin = self.sample()

    def stop(self):
        """{cpu_s, vcsw, ivcsw} over the period, or None when the process could not be read."""
        end = self.sample()
        if not self.begin or not end:
            return None
        return {"cpu_s": end[0] - self.begin[0], "vcsw": end[1] - self.begin[1],
                "ivcsw": end[2] - self.begin[2]}


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"
