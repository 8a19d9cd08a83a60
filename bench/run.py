"""The proxy against the direct path, mitmproxy and squid: every scenario for each target in
turn, repeated, medians and ratios in one table per scenario. For each proxy process, the CPU
time and context switches it spent per request (or per MB) come from /proc over each run. Loopback only; every load loop is
bounded by count and time; everything started here is stopped by process id."""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (LOOPBACK, HeadlessProxy, Processes, ProcCost, free_port,  # noqa: E402
                    load_average, log, make_pki, reset_peak, rss_kib, wait_port)

HERE = os.path.dirname(os.path.abspath(__file__))
NA_BUILD = "not available in this build"
TARGETS = ("direct", "ours", "mitmproxy", "squid")
# Squid forwards and tunnels; it does not intercept, so it runs plain forwarding and pass-through.
FORWARDERS = TARGETS
INTERCEPTORS = ("direct", "ours", "mitmproxy")
# The floor of pass-through with one 8,192-byte buffer per direction: a bare blocking relay.
RELAY = "8k-relay"
# The pass-through origin has an address of its own, so mitmproxy can be told to leave exactly
# its tunnels alone.
BULK_HOST = "127.0.0.2"


# ---------------------------------------------------------------------------------------------
# Peers


def write_nginx_conf(work, pki, ports):
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    for name, size in (("1k", 1024), ("1m", 1 << 20)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"x" * size)
    prefix = os.path.join(work, "nginx")
    os.makedirs(os.path.join(prefix, "tmp"), exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    common = f"root {root}; access_log off; keepalive_requests 100000000; keepalive_timeout 300s;"
    with open(conf, "w") as f:
        f.write(f"""
worker_processes 2;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
{"user root;" if os.geteuid() == 0 else ""}
events {{ worker_connections 8192; }}
http {{
  default_type application/octet-stream;
  sendfile on; tcp_nopush on;
  client_body_temp_path {prefix}/tmp/body; proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fcgi; uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  ssl_session_cache shared:SSL:4m; ssl_session_tickets off;
  server {{ listen {LOOPBACK}:{ports['http']}; {common} }}
  server {{ listen {LOOPBACK}:{ports['https']} ssl; {common}
           ssl_certificate {pki['cert']}; ssl_certificate_key {pki['key']};
           ssl_protocols TLSv1.2 TLSv1.3; }}
  server {{ listen {LOOPBACK}:{ports['h2c']} http2; {common} }}
}}
""")
    return prefix, conf


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.work = args.work or tempfile.mkdtemp(prefix="orvalis-bench-")
        os.makedirs(self.work, exist_ok=True)
        self.procs = Processes()
        self.load_tool = os.path.join(self.build, "bench", "tunnel_load")
        self.headless = os.path.join(self.build, "tools", "headless-proxy")
        self.ports = {k: free_port()
                      for k in ("http", "https", "h2c", "bulk", "ws", "mitm", "squid", "relay")}
        self.results = []  # (scenario title, rows)
        self.ours = None
        self.mitm_ca = None
        self.squid = None
        self.relay = None
        self.ours_missing = None
        self.hit_check = _empty_hit_check()

    # Peers ---------------------------------------------------------------------------------

    def start_peers(self):
        self.pki = make_pki(self.work)
        prefix, conf = write_nginx_conf(self.work, self.pki, self.ports)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.nginx = self.procs.start([nginx, "-p", prefix, "-c", conf], "nginx")
        for k in ("http", "https", "h2c"):
            if not wait_port(self.ports[k], proc=self.nginx):
                raise RuntimeError("nginx did not start; see " + prefix + "/error.log")
        bulk = self.procs.start([self.load_tool, "bulk-serve", "--listen",
                                 f"{BULK_HOST}:{self.ports['bulk']}", "--seconds", "3600"], "bulk")
        wait_port(self.ports["bulk"], proc=bulk, host=BULK_HOST)
        self.relay = self.procs.start([self.load_tool, "relay", "--listen",
                                       f"{LOOPBACK}:{self.ports['relay']}", "--seconds", "3600"],
                                      RELAY)
        if not wait_port(self.ports["relay"], proc=self.relay):
            self.relay = None
        self.ws = self.procs.start(["/usr/bin/python3", os.path.join(HERE, "peers", "ws_echo.py"),
                                    "--port", str(self.ports["ws"]), "--procs", "2",
                                    "--seconds", "3600"], "ws-echo")
        wait_port(self.ports["ws"], proc=self.ws)
        self.start_ours()
        self.start_mitm()
        self.start_squid()

    def start_ours(self):
        if not os.access(self.headless, os.X_OK):
            self.ours_missing = NA_BUILD + " (no tools/headless-proxy)"
            return
        try:
            self.ours = HeadlessProxy(self.procs, self.headless, self.work, self.pki["ca"])
        except RuntimeError as e:
            self.ours_missing = f"did not start: {e}"

    def start_mitm(self):
        mitmdump = shutil.which("mitmdump")
        if not mitmdump:
            self.mitm = None
            return
        confdir = os.path.join(self.work, "mitm")
        os.makedirs(confdir, exist_ok=True)
        self.mitm = self.procs.start(
            [mitmdump, "-q", "--listen-host", LOOPBACK, "--listen-port", str(self.ports["mitm"]),
             "--set", f"confdir={confdir}",
             "--set", f"ssl_verify_upstream_trusted_ca={self.pki['ca']}",
             # Upstream is reached on the first request, as ours does: minting never waits
             # for a server and the mint names are never resolved.
             "--set", "connection_strategy=lazy",
             # Its way to pass a tunnel through uninterpreted; it matches the host alone.
             "--tcp-hosts", f"^{re.escape(BULK_HOST)}$"], "mitmproxy",
            stderr=open(os.path.join(self.work, "mitm.err"), "ab"))
        if not wait_port(self.ports["mitm"], timeout=60, proc=self.mitm):
            log("mitmproxy did not start; see", os.path.join(self.work, "mitm.err"))
            self.procs.stop(self.mitm)
            self.mitm = None
            return
        self.mitm_ca = os.path.join(confdir, "mitmproxy-ca-cert.pem")

    def start_squid(self):
        """Squid from Debian as a plain forwarder: loopback only, nothing cached, no access
        log, one process in the foreground; names are never resolved (every origin here is
        an address)."""
        squid = shutil.which("squid") or "/usr/sbin/squid"
        if not os.access(squid, os.X_OK):
            return
        d = os.path.join(self.work, "squid")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "squid.conf")
        with open(conf, "w") as f:
            f.write(f"""http_port {LOOPBACK}:{self.ports['squid']}
acl from_loopback src 127.0.0.0/8
http_access allow from_loopback
http_access deny all
cache deny all
cache_mem 0 MB
access_log none
cache_log {d}/cache.log
pid_filename {d}/squid.pid
coredump_dir {d}
logfile_rotate 0
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
max_filedescriptors 16384
via off
forwarded_for transparent
""")
        if os.geteuid() == 0:
            # Squid drops root for its own user, which must be able to write its folder.
            try:
                shutil.chown(d, user="proxy")
                f = os.path.join(d, "cache.log")
                open(f, "a").close()
                shutil.chown(f, user="proxy")
            except (LookupError, OSError) as e:
                log("squid: cannot hand its folder to its user:", e)
        self.squid = self.procs.start([squid, "-N", "-f", conf], "squid",
                                      stderr=open(os.path.join(d, "stderr"), "ab"))
        if not wait_port(self.ports["squid"], timeout=30, proc=self.squid):
            log("squid did not start; see", os.path.join(d, "cache.log"))
            self.procs.stop(self.squid)
            self.squid = None

    def proxy_of(self, target):
        """(host:port, CA file, process) of a proxy target, or None when it is missing."""
        if target == "ours" and self.ours:
            return f"{LOOPBACK}:{self.ours.port}", self.ours.ca, self.ours.proc
        if target == "mitmproxy" and self.mitm:
            return f"{LOOPBACK}:{self.ports['mitm']}", self.mitm_ca, self.mitm
        if target == "squid" and self.squid:
            return f"{LOOPBACK}:{self.ports['squid']}", None, self.squid
        if target == RELAY and self.relay:
            return f"{LOOPBACK}:{self.ports['relay']}", None, self.relay
        return None

    def missing_reason(self, target):
        if target == "ours":
            return self.ours_missing or "did not run"
        if target == "squid":
            return "squid is not installed or did not start"
        if target == RELAY:
            return "the relay did not start"
        return "mitmproxy is not installed or did not start"

    # Measurements --------------------------------------------------------------------------

    def run_json(self, cmd, timeout):
        try:
            out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        for line in reversed(out.stdout.splitlines()):
            if line.startswith("{"):
                return json.loads(line)
        return None

    def wrk(self, target, path, conns):
        secs = self.args.seconds
        origin = f"{LOOPBACK}:{self.ports['http']}"
        if target == "direct":
            url, script = f"http://{origin}{path}", None
        else:
            proxy, _, _ = self.proxy_of(target)
            url = f"http://{proxy}/"
            script = os.path.join(self.work, f"absolute{path.replace('/', '_')}.lua")
            with open(script, "w") as f:
                # Absolute-form requests, as a client configured with an HTTP proxy sends them.
                f.write(f'wrk.headers["Host"] = "{origin}"\n'
                        f'local req = wrk.format("GET", "http://{origin}{path}")\n'
                        'request = function() return req end\n')
        threads = max(1, min(conns, 4))
        cmd = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{secs}s", "--latency",
               "--timeout", "10s"]
        if script:
            cmd += ["-s", script]
        try:
            out = subprocess.run(cmd + [url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, timeout=secs + 60).stdout
        except subprocess.TimeoutExpired:
            return None
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        if not m:
            return None
        res = {"rate": float(m.group(1))}
        for pct, key in (("50", "p50_ms"), ("99", "p99_ms")):
            lm = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
            if lm:
                res[key] = float(lm.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[lm.group(2)]
        errors = 0
        for em in re.finditer(r"(?:connect|read|write|timeout) (\d+)", out):
            errors += int(em.group(1))
        nm = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        if nm:
            errors += int(nm.group(1))
        done = re.search(r"(\d+) requests in", out)
        res["ok"] = int(done.group(1)) if done else 0
        res["failed"] = errors
        if res["ok"] == 0 or errors > res["ok"] // 2:
            return None
        return res

    def tunnel_load(self, target, mode, conns=1, path="/1k", resume=False):
        origin = f"localhost:{self.ports['https']}"
        cmd = [self.load_tool, mode, "--target", origin, "--conns", str(conns), "--path", path,
               "--seconds", str(self.args.seconds)] + (["--resume"] if resume else [])
        if target == "direct":
            cmd += ["--ca", self.pki["ca"]]
        else:
            proxy, ca, _ = self.proxy_of(target)
            cmd += ["--proxy", proxy, "--ca", ca]
        r = self.run_json(cmd, self.args.seconds + 90)
        if not r or r["ok"] == 0:
            return None
        if resume:  # the share resumed, so a broken resumption shows
            r["resumed_pct"] = 100.0 * r.get("resumed", 0) / r["ok"]
        return r

    def mint(self, target):
        if target == "direct":
            return None
        proxy, ca, _ = self.proxy_of(target)
        r = self.run_json([self.load_tool, "mint", "--proxy", proxy, "--ca", ca, "--names",
                           str(self.args.mint_names)], 300)
        if not r or r["ok"] == 0:
            return None
        return r

    def bulk(self, target):
        cmd = [self.load_tool, "bulk", "--target", f"{BULK_HOST}:{self.ports['bulk']}",
               "--bytes", str(self.args.bulk_bytes), "--seconds", "120"]
        if target != "direct":
            cmd += ["--proxy", self.proxy_of(target)[0]]
        r = self.run_json(cmd, 180)
        if not r or not r["ok"]:
            return None
        return {"rate": r["mb_per_s"], "units": r["bytes"] / 1e6}

    def h2load(self, target):
        secs = self.args.seconds
        if target == "direct":
            cmd = [f"http://{LOOPBACK}:{self.ports['h2c']}/1k"]
        else:
            # Prior-knowledge HTTP/2 to the listener; the authority names the HTTP/1 origin.
            cmd = ["--connect-to", self.proxy_of(target)[0],
                   f"http://{LOOPBACK}:{self.ports['http']}/1k"]
        try:
            out = subprocess.run(["h2load", "-c", "10", "-m", "10", "-t", "2", "-D", str(secs)]
                                 + cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, timeout=secs + 60).stdout
        except subprocess.TimeoutExpired:
            return None
        m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
        s = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed",
                      out)
        if not m or not s or int(s.group(1)) == 0:
            return None
        return {"rate": float(m.group(1)), "ok": int(s.group(1)), "failed": int(s.group(2))}

    def websockets(self, target):
        cmd = ["/usr/bin/python3", os.path.join(HERE, "peers", "ws_load.py"),
               "--authority", f"{LOOPBACK}:{self.ports['ws']}", "--conversations", "100",
               "--procs", "4", "--seconds", str(self.args.seconds)]
        if target != "direct":
            cmd += ["--proxy", self.proxy_of(target)[0]]
        r = self.run_json(cmd, self.args.seconds + 90)
        if not r or r["ok"] == 0:
            return None
        return r

    # Repetitions and tables ----------------------------------------------------------------

    def measure(self, cases, fn, targets=TARGETS, check_hits=False):
        """cases: list of (label, args). Every repetition runs each case for every target in
        turn, so drift hits all targets alike. Returns {label: {target: [results]}}."""
        runs = {label: {t: [] for t in targets} for label, _ in cases}
        for rep in range(self.args.reps):
            for label, fargs in cases:
                for t in targets:
                    if t != "direct" and not self.proxy_of(t):
                        continue
                    self.settle()
                    proc = self.proxy_of(t)
                    cost = ProcCost(proc[2].pid) if proc else None
                    if cost:
                        cost.start()
                    r = fn(t, *fargs)
                    spent = cost.stop() if cost else None
                    units = (r or {}).get("units", (r or {}).get("ok"))
                    if spent and units:
                        r["cpu_us"] = spent["cpu_s"] * 1e6 / units
                        r["csw"] = (spent["vcsw"] + spent["ivcsw"]) / units
                        r["ivcsw"] = spent["ivcsw"] / units
                    log(f"  rep {rep + 1} {label:<14} {t:<10} {json.dumps(r) if r else 'failed'}")
                    runs[label][t].append(r)
                    if check_hits and t == "ours":
                        self.check_hits(label, r)
                    self.after_run(t)
        return runs

    def settle(self):
        """Each target starts on a quiet machine: mitmproxy, for one, goes on working off what
        it queued for seconds after its own run, which took CPU from the next target's run."""
        waited, still = self.procs.settle()
        if still:
            log(f"  (after {waited:.0f} s still busy: {', '.join(still)})")
        elif waited > 1:
            log(f"  (waited {waited:.1f} s for the peers to go quiet)")

    def check_hits(self, label, r):
        """Capture stays on under load: every request ours completed has its "NEW HIT: " line
        (a request cut off at the end of a run may have a hit and no response)."""
        if not self.ours or not r or not r.get("ok"):
            return
        hits = self.ours.count_hits()
        self.hit_check["requests"] += r["ok"]
        self.hit_check["hits"] += hits
        if hits < r["ok"]:
            self.hit_check["short"].append(f"{label}: {r['ok']} requests, {hits} hits")

    def print_hit_check(self):
        c = self.hit_check
        if not c["requests"]:
            return
        if c["short"]:
            print(f"  capture: HITS MISSING in {len(c['short'])} run(s): {'; '.join(c['short'])}")
        else:
            print(f"  capture: every completed request had its hit ({c['requests']:,} requests, "
                  f"{c['hits']:,} hits)")
        self.hit_check = _empty_hit_check()

    def after_run(self, target):
        if target == "ours" and self.ours:
            if not self.ours.alive():
                self.ours_missing = "the proxy process died (see ours.err)"
                self.ours = None
            else:
                self.ours.clear_output()

    def cell(self, runs, target, key):
        """Median of a metric over the repetitions, or the reason there is none."""
        if target != "direct" and not self.proxy_of(target) and not runs.get(target):
            return self.missing_reason(target)
        vals = [r[key] for r in runs.get(target, []) if r and key in r]
        if not vals:
            if target == "ours" and not runs.get(target):
                return self.missing_reason(target)
            return "failed"
        return Median(vals)

    def cost_rows(self, label, r, unit="req"):
        """CPU µs and context switches per request (or MB) of each proxy process."""
        rows = []
        for key, name in (("cpu_us", f"CPU us/{unit}"), ("csw", f"ctx sw/{unit}")):
            v = {t: self.cell(r, t, key) for t in r if t != "direct"}
            v["direct"] = None
            rows.append((label, name, v, None, None))
        return rows

    def table(self, title, rows, goals=None):
        """rows: (case, metric, {target: value or reason}, goal text or None, pass or None)."""
        self.results.append({"title": title, "load": load_average(), "rows": rows})
        print()
        print(f"{title}   [load average {load_average()}; median of {self.args.reps}]")
        extra = [p for p in ("squid", RELAY) if any(p in r[2] for r in rows)]
        peers = ["mitmproxy"] + extra
        head = (["case", "metric", "direct", "ours", "ours range"] + peers
                + ["ours/direct", "ours/mitm"] + [f"ours/{p}" for p in extra] + ["goal"])
        lines = [head]
        for case, metric, vals, goal, ok in rows:
            def fmt(v):
                if isinstance(v, str):
                    return v
                if v is None:
                    return "-"
                return f"{v:,.0f}" if abs(v) >= 100 else f"{v:.3g}"
            o, d = vals.get("ours"), vals.get("direct")
            rng = f"{fmt(o.lo)}-{fmt(o.hi)}" if isinstance(o, Median) else "-"

            def ratio(ref):
                v = vals.get(ref)
                if not (_num(o) and _num(v) and v):
                    return "-"
                x = o / v
                return f"{x:.1f}x" if x >= 10 else f"{x:.2f}x" if x >= 0.1 else f"{x:.3f}x"
            verdict = "" if goal is None else f"{goal} {'met' if ok else 'MISSED' if ok is not None else ''}"
            lines.append([case, metric, fmt(d), fmt(o), rng] + [fmt(vals.get(p)) for p in peers]
                         + [ratio("direct"), ratio("mitmproxy")]
                         + [ratio(p) for p in extra] + [verdict.strip()])
        # Long reasons would stretch the table: they go below it, referenced by a mark.
        notes = []
        for r in lines[1:]:
            for i in [2, 3] + list(range(5, 5 + len(peers))):
                if len(r[i]) > 14:
                    if r[i] not in notes:
                        notes.append(r[i])
                    r[i] = f"n/a[{notes.index(r[i]) + 1}]"
        widths = [max(len(str(r[i])) for r in lines) for i in range(len(head))]
        for r in lines:
            print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
        for i, n in enumerate(notes):
            print(f"  [{i + 1}] {n}")
        sys.stdout.flush()

    # Scenarios -----------------------------------------------------------------------------

    def peak_start(self):
        for t in ("ours", "mitmproxy"):
            p = self.proxy_of(t)
            if p:
                reset_peak(p[2].pid)

    def peak_read(self):
        out = {}
        for t in ("ours", "mitmproxy"):
            p = self.proxy_of(t)
            out[t] = (rss_kib(p[2].pid, "VmHWM") / 1024) if p and rss_kib(p[2].pid, "VmHWM") else None
        return out

    def scenario_a(self):
        log("A: plain HTTP forwarding")
        self.peak_start()
        cases = [(f"{n} c{c}", (path, c)) for n, path in (("1 KiB", "/1k"), ("1 MiB", "/1m"))
                 for c in (1, 64)]
        runs = self.measure(cases, self.wrk, check_hits=True)
        self.peak_a = self.peak_read()
        rows = []
        for label, _ in cases:
            r = runs[label]
            rate = {t: self.cell(r, t, "rate") for t in TARGETS}
            goal, ok = None, None
            if label == "1 KiB c1":
                goal, ok = ">=0.4x direct", _ratio_ok(rate, "direct", 0.4)
            elif label == "1 KiB c64":
                goal = ">=0.4x direct, >=50x mitm"
                ok = _ratio_ok(rate, "direct", 0.4) and _ratio_ok(rate, "mitmproxy", 50)
            elif label == "1 MiB c64":
                goal, ok = ">=0.6x direct", _ratio_ok(rate, "direct", 0.6)
            rows.append((label, "req/s", rate, goal, ok))
            rows.append((label, "p50 ms", {t: self.cell(r, t, "p50_ms") for t in TARGETS}, None, None))
            rows.append((label, "p99 ms", {t: self.cell(r, t, "p99_ms") for t in TARGETS}, None, None))
            rows += self.cost_rows(label, r)
        self.table("A. plain HTTP forwarding (wrk, absolute-form requests through the proxies)", rows)
        self.print_hit_check()

    def scenario_b(self):
        log("B: HTTPS through CONNECT with interception")
        self.peak_start()
        # New tunnels resume the session of the one before, as a phone does (each side keeps
        # its sessions, no stateless tickets); "full handshakes" shows the first-visit cost.
        cases = [("1 tunnel", ("keepalive", 1)), ("16 tunnels", ("keepalive", 16)),
                 ("new tunnels", ("newtunnel", 8, "/1k", True)),
                 ("full handshakes", ("newtunnel", 8))]
        runs = self.measure(cases, self.tunnel_load, targets=INTERCEPTORS, check_hits=True)
        mint = self.measure([("minting", ())], self.mint, targets=("ours", "mitmproxy"))["minting"]
        self.peak_b = self.peak_read()
        rows = []
        for label, _ in cases:
            r = runs[label]
            rate = {t: self.cell(r, t, "rate") for t in INTERCEPTORS}
            goal, ok = None, None
            if label == "1 tunnel":
                goal, ok = ">=0.35x direct TLS", _ratio_ok(rate, "direct", 0.35)
            elif label == "new tunnels":
                goal, ok = ">=0.9x direct", _ratio_ok(rate, "direct", 0.9)
            per_tunnel = label in ("new tunnels", "full handshakes")
            rows.append((label, "tunnels/s" if per_tunnel else "req/s", rate, goal, ok))
            if label == "new tunnels":
                rows.append((label, "resumed %",
                             {t: self.cell(r, t, "resumed_pct") for t in INTERCEPTORS}, None, None))
            rows.append((label, "p50 ms", {t: self.cell(r, t, "p50_ms") for t in INTERCEPTORS},
                         None, None))
            rows.append((label, "p99 ms", {t: self.cell(r, t, "p99_ms") for t in INTERCEPTORS},
                         None, None))
            rows += self.cost_rows(label, r, "tunnel" if per_tunnel else "req")
        m = {t: self.cell(mint, t, "mint_ms") for t in ("ours", "mitmproxy")}
        m["direct"] = None
        ok = m["ours"] <= 0.3 if _num(m["ours"]) else None
        rows.append(("first tunnel", "extra ms", m, "<=0.3 ms", ok))
        for key, name in (("first_ms", "set-up ms 1st"), ("second_ms", "set-up ms 2nd")):
            v = {t: self.cell(mint, t, key) for t in ("ours", "mitmproxy")}
            v["direct"] = None
            rows.append(("first tunnel", name, v, None, None))
        rows += self.cost_rows("first tunnel", mint, "name")
        self.table("B. HTTPS through CONNECT with interception (tunnel_load; clients trust only "
                   "the proxy's CA)", rows)
        self.print_hit_check()

    def scenario_c(self):
        log("C: CONNECT pass-through bulk")
        label = f"{self.args.bulk_bytes / (1 << 30):g} GiB"
        targets = TARGETS + (RELAY,)
        runs = self.measure([(label, ())], self.bulk, targets=targets)[label]
        rate = {t: self.cell(runs, t, "rate") for t in targets}
        ok = _ratio_ok(rate, "direct", 0.5)
        if ok is not None and _num(rate.get("squid")):
            ok = ok and _ratio_ok(rate, "squid", 1.0)
        self.table(f"C. CONNECT pass-through bulk (one tunnel, origin to client; {RELAY}: a bare "
                   "relay with one 8,192-byte buffer per direction, the floor of that buffer)",
                   [(label, "MB/s", rate, ">=0.5x direct, >=squid", ok)]
                   + self.cost_rows(label, runs, "MB"))

    def scenario_d(self):
        log("D: HTTP/2")
        runs = self.measure([("1 KiB", ())], self.h2load, targets=INTERCEPTORS,
                            check_hits=True)["1 KiB"]
        rate = {t: self.cell(runs, t, "rate") for t in INTERCEPTORS}
        if rate["ours"] == "failed":
            rate["ours"] = NA_BUILD + " (HTTP/2 on the listener: no request succeeded)"
        if rate["mitmproxy"] == "failed":
            rate["mitmproxy"] = "mitmproxy answers no prior-knowledge HTTP/2 on its listener"
        self.table("D. HTTP/2 (h2load, 10 connections x 10 streams, 1 KiB; direct = HTTP/2 origin)",
                   [("1 KiB", "req/s", rate, ">=0.4x direct h2", _ratio_ok(rate, "direct", 0.4))]
                   + self.cost_rows("1 KiB", runs))
        self.print_hit_check()

    def scenario_e(self):
        log("E: websockets")
        runs = self.measure([("1 KiB", ())], self.websockets, targets=INTERCEPTORS)["1 KiB"]
        rate = {t: self.cell(runs, t, "rate") for t in INTERCEPTORS}
        if rate["ours"] == "failed":
            rate["ours"] = NA_BUILD + " (websocket relay: no conversation got an echo)"
        self.table("E. websockets (100 conversations, 1 KiB echoes, CONNECT + plain HTTP inside; "
                   "messages both ways per second)",
                   [("1 KiB", "msg/s", rate, ">=0.7x direct", _ratio_ok(rate, "direct", 0.7))])

    def scenario_f(self):
        rows = []
        for name, peak in (("during A", getattr(self, "peak_a", None)),
                           ("during B", getattr(self, "peak_b", None))):
            if peak is None:
                continue
            v = {t: peak.get(t) if peak.get(t) is not None else self.missing_reason(t)
                 for t in ("ours", "mitmproxy")}
            v["direct"] = None
            goal, ok = None, None
            if name == "during A":
                goal, ok = "<=32 MiB", (v["ours"] <= 32) if _num(v["ours"]) else None
            rows.append((name, "peak RSS MiB", v, goal, ok))
        if rows:
            self.table("F. peak RSS of each proxy process", rows)

    def scenario_g(self):
        log("G: micro-benchmarks")
        results = {}
        for exe in ("bench_measurement_batch", "bench_body_decode"):
            path = os.path.join(self.build, "bench", exe)
            if not os.access(path, os.X_OK):
                continue
            try:
                out = subprocess.run([path, "--benchmark_format=json",
                                      f"--benchmark_repetitions={self.args.reps}",
                                      "--benchmark_report_aggregates_only=true",
                                      "--benchmark_min_time=0.2"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, timeout=600).stdout
                for b in json.loads(out)["benchmarks"]:
                    if b.get("aggregate_name") == "median":
                        results[b["run_name"]] = b
            except (subprocess.TimeoutExpired, ValueError, KeyError):
                continue
        print()
        print(f"G. micro-benchmarks (Google Benchmark, median of {self.args.reps}; ratio = "
              f"reference time / ours)   [load average {load_average()}]")
        pairs = [("batch parse", "BM_OursParse", "BM_LibprotobufParse", "libprotobuf parse"),
                 ("batch parse + JSON", "BM_OursParseAndJson", "BM_LibprotobufParse",
                  "libprotobuf parse")]
        for i, coding in enumerate(("gzip", "deflate", "br", "zstd")):
            pairs.append((f"{coding} streaming decode", f"BM_Streaming/{i}", f"BM_OneShot/{i}",
                          "one-shot decode"))
            pairs.append((f"{coding} library streaming", f"BM_LibraryStreaming/{i}",
                          f"BM_OneShot/{i}", "one-shot decode"))
        lines = [("what", "ours", "reference", "ref/ours", "reference is")]
        for what, ours, ref, ref_name in pairs:
            a, b = results.get(ours), results.get(ref)
            if not a or not b:
                lines.append((what, "-", "-", "-", ref_name))
                continue
            ta, tb = a["real_time"], b["real_time"]
            unit = a.get("time_unit", "ns")
            label = a.get("label") or ""
            lines.append((what if not label else f"{what}", f"{ta:,.0f} {unit}",
                          f"{tb:,.0f} {b.get('time_unit', 'ns')}", f"{tb / ta:.2f}x", ref_name))
        widths = [max(len(r[i]) for r in lines) for i in range(5)]
        for r in lines:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        self.results.append({"title": "G", "micro": {k: v["real_time"] for k, v in results.items()}})

    def run(self):
        print(f"bench: work folder {self.work}; load average at start {load_average()}; "
              f"{os.cpu_count()} cores")
        try:
            try:
                self.start_peers()
            except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                print(f"bench: the peers did not start, nothing measured: {e}")
                return
            if self.ours:
                print(f"bench: ours = headless proxy on port {self.ours.port} (safe mode off)")
            scenarios = {"A": self.scenario_a, "B": self.scenario_b, "C": self.scenario_c,
                         "D": self.scenario_d, "E": self.scenario_e, "F": self.scenario_f,
                         "G": self.scenario_g}
            for key in self.args.only:
                # A scenario that breaks is reported; the others still run.
                try:
                    scenarios[key]()
                except Exception as e:  # noqa: BLE001
                    print(f"\n{key}. not measured: {type(e).__name__}: {e}")
                    sys.stdout.flush()
        finally:
            if self.ours:
                self.ours.interrupt_and_wait()
            self.procs.stop_all()
            with open(os.path.join(self.work, "results.json"), "w") as f:
                json.dump(self.results, f, indent=1, default=str)
        print(f"\nbench: done; load average {load_average()}; results in "
              f"{os.path.join(self.work, 'results.json')}")


class Median(float):
    """The median of the repetitions, with their lowest and highest value."""

    def __new__(cls, vals):
        m = super().__new__(cls, statistics.median(vals))
        m.lo, m.hi = min(vals), max(vals)
        return m


def _empty_hit_check():
    """Completed requests and hits counted since the last table."""
    return {"requests": 0, "hits": 0, "short": []}


def _num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _ratio_ok(vals, ref, at_least):
    o, r = vals.get("ours"), vals.get(ref)
    if not _num(o) or not _num(r) or not r:
        return None
    return o / r >= at_least


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", default="")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--mint-names", type=int, default=50)
    ap.add_argument("--bulk-bytes", type=int, default=1 << 30)
    ap.add_argument("--only", default="ABCDEFG", help="scenario letters to run")
    a = ap.parse_args()
    a.only = [c for c in a.only.upper() if c in "ABCDEFG"]
    a.reps = max(1, min(a.reps, 15))
    a.seconds = max(1, min(a.seconds, 120))
    Bench(a).run()


if __name__ == "__main__":
    main()
