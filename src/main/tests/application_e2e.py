#!/usr/bin/python3
"""End-to-end tests of the application: the real program under Xvfb, driven through
WebKitWebDriver. Run by scripts/test.d/50-shell.sh inside xvfb-run (and a private network
namespace when one can be made).

The program under test is build/src/main/e2e/orvalis_e2e: the application with the shell's
fallback page, a stand-in sidecar and one native listener that sends every "e2e-echo" page event
back to all windows as "e2e-echoed". ORVALIS_APP names the plain program for the start-up check.
"""
import base64
import http.server
import json
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/e2e"))
from program_end import BAD_END, Recorded, check_end, log_size, quit_program  # noqa: E402
from webdriver import Driver, Session, WebDriverError, wait_for  # noqa: E402

BUILD = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
APP = os.environ.get("ORVALIS_E2E_APP", os.path.join(BUILD, "src/main/e2e/orvalis_e2e"))
PLAIN_APP = os.environ.get("ORVALIS_APP", os.path.join(BUILD, "src/main/orvalis"))
LOG = os.path.join(BUILD, "src/main/e2e/application.log")  # the programs' own output
IN_CI = os.environ.get("CI") == "true"


class NameRecorder:
    """The name server of the private network (50-shell.sh points resolv.conf at it): it notes
    every name asked for and answers that none exists, so a lookup of an outside name shows
    without anything leaving the machine."""

    def __init__(self):
        self.names = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            if len(query) < 12:
                continue
            labels, i = [], 12
            while i < len(query) and query[i]:
                labels.append(query[i + 1:i + 1 + query[i]].decode(errors="replace"))
                i += 1 + query[i]
            self.names.append(".".join(labels))
            # The same id and question, flagged as an answer with NXDOMAIN and no records.
            flags = bytes([0x80 | (query[2] & 0x01), 0x83])
            self.sock.sendto(query[:2] + flags + query[4:6] + b"\0\0\0\0\0\0" + query[12:i + 5], peer)


NAMES = NameRecorder() if os.environ.get("ORVALIS_E2E_NAME_RECORDER") else None


class E2E(unittest.TestCase):
    extra_env = {}

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="orvalis-e2e-")
        env = dict(os.environ, **cls.extra_env)
        for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            env[var] = os.path.join(cls.home, var.lower())
            os.makedirs(env[var])
        env["NO_AT_BRIDGE"] = "1"
        cls.opened = os.path.join(cls.home, "opened.txt")
        cls.install_url_recorder(env)
        cls.env = env
        cls.driver = Driver(env, LOG)

    @classmethod
    def tearDownClass(cls):
        cls.driver.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def install_url_recorder(cls, env):
        """Makes a recorder the system's default handler for web and mail links."""
        recorder = os.path.join(cls.home, "record-url")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{cls.opened}"\n')
        os.chmod(recorder, 0o755)
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps)
        kinds = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "x-scheme-handler/tel"]
        with open(os.path.join(apps, "url-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=URL recorder\n"
                    f"Exec={recorder} %u\nMimeType={';'.join(kinds)};\nNoDisplay=true\n")
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(f"{k}=url-recorder.desktop\n" for k in kinds))

    def start(self, binary=APP):
        run = tempfile.mkdtemp(dir=self.home)
        program = Recorded(binary, run)
        log_from = log_size(LOG)
        session = Session(self.driver, program.binary)
        self.addCleanup(session.close)
        # After each session: quit as the user does, then status 0 and a clean log.
        self.addCleanup(lambda: (quit_program(session), check_end(self, program, LOG, log_from)))
        wait_for("both pages with the bridge", lambda: self._ready(session))
        return session

    def _ready(self, session):
        try:
            return len(session.handles()) == 2 and len(session.windows()) == 2
        except WebDriverError:
            return False

    def recorded(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class Windows(E2E):
    def test_launch_hand_off_and_resizing(self):
        s = self.start()
        w = s.windows()
        self.assertEqual(sorted(w), ["main", "splashscreen"], "exactly the two windows")

        s.switch(w["splashscreen"])
        self.assertEqual(s.js("return location.pathname"), "/splash")
        self.assertEqual(s.js("return document.visibilityState"), "visible")
        rect = s.rect()
        self.assertEqual((rect["width"], rect["height"]), (640, 411))
        screen = s.js("return [screen.width, screen.height]")
        self.assertEqual((rect["x"], rect["y"]), ((screen[0] - 640) // 2, (screen[1] - 411) // 2), "centred")
        self.assertEqual(s.js("return [innerWidth, innerHeight]"), [640, 411])
        # The page sees the shell's facts of this system.
        self.assertEqual(s.settle("Promise.all([webshell.os.platform(), webshell.os.type(), webshell.os.arch(),"
                                  " webshell.os.version()])"),
                         ["ok", ["linux", "Linux", platform.machine(), os.uname().release]])

        s.switch(w["main"])
        self.assertEqual(s.js("return location.pathname"), "/index.html")
        self.assertEqual(s.js("return document.visibilityState"), "hidden", "main starts hidden")
        self.assertEqual(s.js("return document.title"), "Orvalis")
        rect = s.rect()
        self.assertEqual((rect["width"], rect["height"]), (1024, 700))

        # Both windows share local storage and hear each other's changes.
        s.js("window.__heard = []; addEventListener('storage', e => __heard.push([e.key, e.newValue]));")
        s.switch(w["splashscreen"])
        s.js("localStorage.setItem('system_info', JSON.stringify({mid: 'abc'}))")
        s.switch(w["main"])
        self.assertEqual(wait_for("the storage event", lambda: s.js("return __heard")),
                         [["system_info", '{"mid":"abc"}']])

        # Hand-off. The splash's unload handlers still run (the interface cleans up there).
        s.switch(w["splashscreen"])
        s.js("addEventListener('unload', () => localStorage.setItem('splash-unloaded', 'yes'))")
        # The command works on the windows by label whichever window calls it; asked
        # from main, its promise can be seen to resolve with null while the splash goes.
        s.switch(w["main"])
        self.assertEqual(s.settle("webshell.invoke('close_splashscreen')"), ["ok", None])
        wait_for("the splash to go", lambda: len(s.handles()) == 1)
        # The shown window carries the program's icon for the desktop's task list.
        ids = re.findall(r'^\s+(0x[0-9a-f]+) "Orvalis"', window_titles(), re.M)
        self.assertTrue(ids, "no window titled Orvalis")
        hints = [subprocess.run(["xprop", "-id", i, "WM_HINTS"], capture_output=True, text=True).stdout for i in ids]
        self.assertTrue(any("bitmap id # to use for icon" in h for h in hints), hints)
        wait_for("main to show", lambda: s.js("return document.visibilityState") == "visible")
        self.assertEqual(s.windows(), {"main": w["main"]})
        self.assertEqual(s.js("return localStorage.getItem('splash-unloaded')"), "yes")
        rect = s.rect()
        self.assertEqual((rect["width"], rect["height"]), (1024, 700))
        self.assertEqual((rect["x"], rect["y"]), ((screen[0] - 1024) // 2, (screen[1] - 700) // 2), "centred")

        # Resizing changes no state; main never gets smaller than 1024 x 700.
        s.js("window.__marker = 42")
        s.call("POST", "/window/rect", {"width": 1200, "height": 800})
        wait_for("the resize", lambda: s.js("return [innerWidth, innerHeight]") == [1200, 800])
        s.call("POST", "/window/rect", {"width": 800, "height": 600})
        time.sleep(0.3)
        self.assertGreaterEqual(s.js("return innerWidth"), 1024)
        self.assertGreaterEqual(s.js("return innerHeight"), 700)
        self.assertEqual(s.js("return [window.__marker, localStorage.getItem('system_info'), location.pathname]"),
                         [42, '{"mid":"abc"}', "/index.html"])
        self.assertEqual(s.settle("webshell.invoke('nope')"), ["err", "command nope not found"])

    def test_a_page_can_close_its_own_window(self):
        s = self.start()
        w = s.windows()
        s.switch(w["splashscreen"])
        s.js("setTimeout(() => webshell.window.close(), 50)")
        wait_for("the splash to go", lambda: len(s.handles()) == 1)
        s.switch(w["main"])
        self.assertEqual(s.js("return webshell.window.label"), "main")
        self.assertEqual(s.js("return document.visibilityState"), "hidden", "closing the splash shows nothing")


class Interface(E2E):
    def test_embedded_files_and_commands(self):
        s = self.start()
        s.switch(s.windows()["main"])
        index = s.settle("fetch('/index.html').then(r => r.text())")[1]
        self.assertIn("<title>Orvalis</title>", index)
        for path in ["/splash", "/no/such/file", "/"]:
            got = s.settle(f"fetch({json.dumps(path)}).then(r => Promise.all([r.status, r.headers.get('content-type'), r.text()]))")
            self.assertEqual(got, ["ok", [200, "text/html", index]], path)
        for name in ["Close_splashscreen", "close_splashscreen ", "get_machine_id\t", "unknown"]:
            self.assertEqual(s.settle(f"webshell.invoke({json.dumps(name)})"), ["err", f"command {name} not found"])
        self.assertEqual(len(s.handles()), 2, "no rejected name closed anything")

    def test_events_both_ways(self):
        s = self.start()
        w = s.windows()
        for label in w:
            s.switch(w[label])
            s.js("window.__got = []; window.__stop = webshell.listen('e2e-echoed', e => __got.push(JSON.stringify(e)));"
                 "webshell.listen('e2e-echo', e => __got.push('page ' + JSON.stringify(e.payload)));")
        payload = '{"z":1,"a":"grüße ✓ \u2028","m":[3,{"y":null,"b":true}]}'
        s.switch(w["splashscreen"])
        self.assertEqual(s.settle(f"webshell.emit('e2e-echo', JSON.parse({json.dumps(payload)}))"), ["ok", None])
        expected = sorted(['page ' + payload, '{"event":"e2e-echoed","payload":' + payload + '}'])
        for label in w:
            s.switch(w[label])
            got = wait_for(f"the echo in {label}", lambda: len(s.js("return __got")) == 2 and s.js("return __got"))
            self.assertEqual(sorted(got), expected, f"{label}: key order and text kept on the way through native code")

        # A large payload arrives whole; a listener that was removed hears nothing.
        s.switch(w["main"])
        s.js("__stop(); window.__big = []; webshell.listen('e2e-echoed', e => __big.push(e.payload.length));")
        s.switch(w["splashscreen"])
        s.settle("webshell.emit('e2e-echo', 'x'.repeat(1 << 20))")
        s.switch(w["main"])
        self.assertEqual(wait_for("the large echo", lambda: s.js("return __big")), [1 << 20])
        self.assertEqual(len(s.js("return __got")), 3, "only the page listener heard the second emit")

    def test_clipboard_round_trip(self):
        s = self.start()
        w = s.windows()
        s.switch(w["main"])
        text = 'copied {"json": [1, 2]} ✓\nsecond line'
        self.assertEqual(s.settle(f"webshell.clipboard.writeText({json.dumps(text)})"), ["ok", None])
        s.switch(w["splashscreen"])
        self.assertEqual(s.settle("webshell.clipboard.readText()"), ["ok", text])


class InterfaceBridge(E2E):
    """The request channel the interface's own shell module (ui/src/shell/bridge.ts) uses."""

    def test_services_and_messages(self):
        s = self.start()
        w = s.windows()
        for label in w:
            s.switch(w[label])
            s.js("window.__msgs = []; __ORVALIS_BRIDGE__.onMessage(m => __msgs.push(m));")
        s.switch(w["main"])
        self.assertEqual(s.js("return __ORVALIS_BRIDGE__.windowLabel"), "main")
        b = "__ORVALIS_BRIDGE__"
        self.assertEqual(s.settle(f"{b}.invoke('nope', {{}})"), ["err", "command nope not found"])
        self.assertEqual(s.settle(f"{b}.call('os.platform', {{}})"), ["ok", "linux"])
        self.assertEqual(s.settle(f"{b}.call('no.such.service', {{}})"), ["err", "unknown service no.such.service"])
        self.assertEqual(s.settle(f"{b}.call('sidecar.execute', {{program: 'binaries/sidecar/adb', args: ['echo-args', 'a b']}})"),
                         ["ok", {"code": 0, "signal": None, "stdout": "a b\n", "stderr": ""}])
        self.assertEqual(s.settle(f"{b}.call('sidecar.execute', {{program: '/bin/sh', args: []}})"),
                         ["err", "program not allowed: /bin/sh"])
        # Payloads arrive as the JSON text they travelled as, in every window.
        payload = '{"z":1,"a":[true,null]}'
        self.assertEqual(s.settle(f"{b}.call('event.emit', {{event: 'e2e-echo', payload: {json.dumps(payload)}}})"),
                         ["ok", None])
        for label in w:
            s.switch(w[label])
            got = wait_for(f"the echo in {label}", lambda: len(s.js("return __msgs")) >= 2 and s.js("return __msgs"))
            self.assertEqual(sorted(json.dumps(m, sort_keys=True) for m in got),
                             sorted(json.dumps({"kind": "event", "event": e, "payload": payload}, sort_keys=True)
                                    for e in ["e2e-echo", "e2e-echoed"]))
        # A spawned child's messages carry its pid and end with its exit.
        s.switch(w["main"])
        s.js("__msgs.length = 0")
        pid = s.settle(f"{b}.call('sidecar.spawn', {{program: 'binaries/sidecar/adb', args: ['stream']}})")[1]["pid"]
        msgs = wait_for("the close", lambda: (lambda m: m and m[-1].get("type") == "close" and m)(s.js("return __msgs")))
        self.assertTrue(all(m["kind"] == "child" and m["pid"] == pid for m in msgs), msgs)
        self.assertEqual("".join(m["data"] for m in msgs if m["type"] == "stdout"), "line 0\nline 1\nline 2\n")
        self.assertEqual(msgs[-1], {"kind": "child", "pid": pid, "type": "close", "code": 0, "signal": None})


class Sidecar(E2E):
    ADB = "binaries/sidecar/adb"

    def run_command(self, s, args, method="execute"):
        return s.settle(f"webshell.sidecar.command({json.dumps(self.ADB)}, {json.dumps(args)}).{method}()")

    def test_execute_passes_arguments_as_they_are(self):
        s = self.start()
        s.switch(s.windows()["main"])
        marker = os.path.join(self.home, "shell-ran")
        args = ["echo-args", "two words", f"$(touch {marker})", "; touch " + marker, "ünï ✓", "", "*"]
        self.assertEqual(self.run_command(s, args),
                         ["ok", {"code": 0, "signal": None, "stdout": "\n".join(args[1:]) + "\n", "stderr": ""}])
        self.assertFalse(os.path.exists(marker), "no shell saw the arguments")
        self.assertEqual(self.run_command(s, ["fail"]),
                         ["ok", {"code": 3, "signal": None, "stdout": "", "stderr": "to stderr\n"}])

    def test_spawn_streams_output_then_closes(self):
        s = self.start()
        s.switch(s.windows()["main"])
        s.js_async("""
          window.__ev = [];
          webshell.sidecar.command('binaries/sidecar/adb', ['stream'])
            .on('stdout', d => __ev.push(['stdout', d])).on('stderr', d => __ev.push(['stderr', d]))
            .on('close', d => __ev.push(['close', d])).on('error', d => __ev.push(['error', d]))
            .spawn().then(c => done(typeof c.pid));""")
        events = wait_for("the close event", lambda: (lambda ev: ev and ev[-1][0] == "close" and ev)(s.js("return __ev")))
        out = "".join(d for k, d in events if k == "stdout")
        self.assertEqual(out, "line 0\nline 1\nline 2\n")
        self.assertGreaterEqual(sum(1 for k, _ in events if k == "stdout"), 2, "delivered as it arrives")
        self.assertIn(["stderr", "done\n"], events)
        self.assertEqual(events[-1], ["close", {"code": 0, "signal": None}])

    def test_write_and_kill_a_spawned_child(self):
        s = self.start()
        s.switch(s.windows()["main"])
        s.js_async("""
          window.__ev = [];
          webshell.sidecar.command('binaries/sidecar/adb', ['cat'])
            .on('stdout', d => __ev.push(d)).on('close', d => __ev.push(d))
            .spawn().then(c => { window.__child = c; return c.write('hello ✓\\n'); }).then(() => done(true));""")
        self.assertEqual(wait_for("the echo", lambda: s.js("return __ev")), ["hello ✓\n"])
        self.assertEqual(s.settle("__child.kill()"), ["ok", None])
        self.assertEqual(wait_for("the close", lambda: len(s.js("return __ev")) == 2 and s.js("return __ev"))[1],
                         {"code": None, "signal": 9})

    def test_only_the_sidecar_runs_and_only_own_children_are_reachable(self):
        s = self.start()
        w = s.windows()
        s.switch(w["main"])
        for program in ["binaries/sidecar/sh", "/bin/sh", "binaries/sidecar/../../../../../bin/sh",
                        "binaries/sidecar/adb ", "adb", "./binaries/sidecar/adb"]:
            for method in ["execute", "spawn"]:
                got = s.settle(f"webshell.sidecar.command({json.dumps(program)}, ['-c', 'id']).{method}()")
                self.assertEqual(got, ["err", f"program not allowed: {program}"], (program, method))
        # A page reaches only processes it started itself: not pid 1, not another window's child.
        s.js_async("webshell.sidecar.command('binaries/sidecar/adb', ['sleep']).spawn()"
                   ".then(c => { window.__child = c; done(c.pid); });")
        pid = s.js("return __child.pid")
        s.switch(w["splashscreen"])
        got = s.js_async(f"""
          webshell.sidecar.command('binaries/sidecar/adb', ['sleep']).spawn().then(own => {{
            window.__own = own;
            const proto = Object.getPrototypeOf(own);
            const tries = [[proto.kill, 1], [proto.kill, {pid}], [proto.write, {pid}]];
            return Promise.all(tries.map(([op, p]) => op.call({{pid: p}}, 'x').then(() => 'done', e => String(e))));
          }}).then(done);""")
        self.assertEqual(got, ["no such child process"] * 3)
        self.assertEqual(s.settle("__own.kill()"), ["ok", None])
        s.switch(w["main"])
        self.assertEqual(s.settle("__child.kill()"), ["ok", None], "the owner still can")


class Links(E2E):
    def test_links_open_in_the_default_handler_within_scope(self):
        s = self.start()
        s.switch(s.windows()["splashscreen"])
        self.assertEqual(s.settle("webshell.open('https://sponsor.example.org/orvalis?x=1')"), ["ok", None])
        for url in ["ftp://files.example.org/x", "javascript:alert(1)", "https://"]:
            self.assertEqual(s.settle(f"webshell.open({json.dumps(url)})"), ["err", f"url not allowed: {url}"])
        # Clicks on links that ask for a new window.
        s.js("""document.body.insertAdjacentHTML('beforeend',
              '<a id="blank" target="_blank" href="https://news.example.org/item">news</a>' +
              '<a id="ftp" target="_blank" href="ftp://files.example.org/y">ftp</a>');""")
        for link in ["ftp", "blank"]:
            el = s.call("POST", "/element", {"using": "css selector", "value": f"#{link}"})
            s.call("POST", f"/element/{list(el.values())[0]}/click", {})
        s.js("""const b = document.createElement('base'); b.target = '_blank'; document.head.append(b);
              document.body.insertAdjacentHTML('beforeend', '<a id="mail" href="mailto:team@example.org">mail</a>');""")
        el = s.call("POST", "/element", {"using": "css selector", "value": "#mail"})
        s.call("POST", f"/element/{list(el.values())[0]}/click", {})
        expected = ["https://sponsor.example.org/orvalis?x=1", "https://news.example.org/item", "mailto:team@example.org"]
        self.assertEqual(wait_for("the opened links", lambda: len(self.recorded()) >= 3 and self.recorded()),
                         expected)
        self.assertEqual(s.js("return [location.pathname, document.querySelectorAll('a').length]"), ["/splash", 3],
                         "the web view stayed where it was")
        self.assertEqual(len(s.handles()), 2, "no new window")


class ForeignSite(http.server.ThreadingHTTPServer):
    """A web site elsewhere: its pages try to take over the bridge's receiver and report what
    reaches them. Remembers every path asked for."""

    PAGE = b"""<!doctype html><title>elsewhere</title><script>
      const report = (m) => fetch('/leak?' + encodeURIComponent(JSON.stringify(m)));
      window.__webshell_receive = report;
      try { window.webkit.messageHandlers.webshell.postMessage('{}'); } catch (e) {}
    </script>"""

    def __init__(self):
        self.requested = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                self.requested.append(handler.path)
                handler.send_response(200)
                handler.send_header("Content-Type", "text/html")
                handler.send_header("Content-Length", str(len(ForeignSite.PAGE)))
                handler.end_headers()
                handler.wfile.write(ForeignSite.PAGE)

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}"
        threading.Thread(target=self.serve_forever, daemon=True).start()


class OwnOrigin(E2E):
    def test_windows_stay_on_the_applications_pages_and_only_they_hear_it(self):
        site = ForeignSite()
        self.addCleanup(site.shutdown)
        s = self.start()
        w = s.windows()
        s.switch(w["splashscreen"])  # the window on screen
        s.js("window.__heard = []; webshell.listen('e2e-echoed', e => __heard.push(e.payload));")
        # A script, a frame and a user's clicks each try to take the window elsewhere.
        s.js(f"document.body.insertAdjacentHTML('afterbegin', '<a id=\"away\" href=\"https://news.example.org/story\">story</a> "
             f"<a id=\"plain\" href=\"{site.url}/link\">plain</a><iframe src=\"{site.url}/frame\"></iframe>')")
        for link in ["away", "plain"]:
            el = s.call("POST", "/element", {"using": "css selector", "value": f"#{link}"})
            s.call("POST", f"/element/{list(el.values())[0]}/click", {})
        s.js(f"location.href = {json.dumps(site.url + '/page')}")
        # The secure address opens in the system's browser; nothing opens the plain one.
        self.assertEqual(wait_for("the opened story", lambda: self.recorded()), ["https://news.example.org/story"])
        s.switch(w["main"])
        self.assertEqual(s.settle("webshell.emit('e2e-echo', 'for the application only')"), ["ok", None])
        s.switch(w["splashscreen"])
        self.assertEqual(wait_for("the echo on the splash", lambda: s.js("return __heard")), ["for the application only"])
        time.sleep(0.5)
        self.assertEqual(s.js("return [location.href, typeof webshell]"), ["orvalis://localhost/splash", "object"])
        self.assertEqual(site.requested, [], "no page or frame of another site was loaded")
        self.assertEqual(self.recorded(), ["https://news.example.org/story"])

    def test_a_one_megabyte_link_is_judged_without_taking_the_program_down(self):
        s = self.start()
        s.switch(s.windows()["splashscreen"])
        long = "'https://example.com/' + 'a'.repeat(1 << 20)"
        # In scope; the system may or may not take an address that long, but the shell answers.
        got = s.settle(f"webshell.open({long}).then(() => 'opened', e => String(e).slice(0, 16))")
        self.assertEqual(got[0], "ok")
        self.assertNotEqual(got[1], "url not allowed:")
        refused = s.settle(f"webshell.open({long} + '\\n').then(() => 'opened', e => e === 'url not allowed: ' + {long} + '\\n')")
        self.assertEqual(refused, ["ok", True], "out of scope: a line break")
        self.assertEqual(s.settle("webshell.invoke('nope')"), ["err", "command nope not found"], "still running")
        self.assertEqual(len(s.handles()), 2)


class UpdateServer(http.server.ThreadingHTTPServer):
    """Answers the release description at one path; remembers what was asked."""

    def __init__(self):
        self.release = "{}"
        self.requested = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                self.requested.append(handler.path)
                body = self.release.encode()
                handler.send_response(200)
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


def minisign_public_key():
    """The updater's key setting for a key that exists only here: base64 of a key file."""
    raw = b"Ed" + os.urandom(8) + os.urandom(32)
    file = b"untrusted comment: minisign public key\n" + base64.b64encode(raw) + b"\n"
    return base64.b64encode(file).decode()


def window_titles():
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return out


class Updater(E2E):
    server = UpdateServer()
    extra_env = {
        "ORVALIS_E2E_UPDATER_ENDPOINT": f"http://127.0.0.1:{server.server_address[1]}"
                                        "/api/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
        "ORVALIS_E2E_UPDATER_KEY": minisign_public_key(),
    }
    path = f"/api/updates/linux/{platform.machine()}/1.2.4"
    title = '"A new version of Orvalis is available! "'

    def release(self, version):
        self.server.requested.clear()
        self.server.release = json.dumps({"version": version, "notes": "n", "url": "http://127.0.0.1:1/x",
                                          "signature": "s"})

    def test_a_newer_release_is_offered_at_launch(self):
        self.release("1.3.0")
        s = self.start()
        wait_for("the question", lambda: self.title in window_titles())
        self.assertEqual(self.server.requested, [self.path])
        s.switch(s.windows()["splashscreen"])
        self.assertEqual(s.settle("webshell.invoke('nope')"), ["err", "command nope not found"], "the windows go on")

    def test_no_question_without_a_newer_release(self):
        self.release("1.2.4")
        self.start()
        wait_for("the check", lambda: self.server.requested == [self.path])
        time.sleep(0.5)
        self.assertNotIn(self.title, window_titles())


class RealInterface(E2E):
    def test_the_built_interface_runs_on_the_bridge_and_hands_over(self):
        if os.environ.get("ORVALIS_E2E_HOST_NETWORK"):
            self.skipTest("the interface calls outside services; no private network here")
        s = self.start(PLAIN_APP)
        w = s.windows()
        s.switch(w["main"])
        if not s.js("return !!document.getElementById('app')"):
            if IN_CI:
                self.fail("the plain program embeds the fallback page, not the built interface")
            self.skipTest("this build embeds the fallback page, not the interface")
        for label in w:
            s.switch(w[label])
            self.assertEqual(s.js("return [typeof window.__fakeShell, __ORVALIS_BRIDGE__.windowLabel]"),
                             ["undefined", label], "the interface uses the shell, not its stand-in")
        # Its splash gathers, checks and calls close_splashscreen by itself.
        wait_for("the splash to hand over", lambda: len(s.handles()) == 1, timeout=30)
        s.switch(w["main"])
        wait_for("main to show", lambda: s.js("return document.visibilityState") == "visible")
        # Out of the box, with no network at all, the user gets the home page: the default build
        # asks no outside service whether it may run, and shows no news it cannot have.
        home = wait_for("the home page", lambda: s.js(
            "return document.querySelector('.home-page') && !document.querySelector('.offline')"
            " && document.querySelector('.home-page').innerText"))
        self.assertIn("What do you want to debug today", home)
        self.assertFalse(s.js("return !!document.querySelector('[data-test=\"news-list\"], .announcement')"))
        fetched = s.js("return performance.getEntriesByType('resource').map(e => e.name)"
                       ".filter(u => !u.startsWith(location.origin))")
        self.assertEqual(fetched, [], "the page fetched nothing but its own files")
        # Neither the pages nor the native side looked up a name: every outside service is
        # reached by name, so none was asked.
        if NAMES is None:
            if IN_CI:
                self.fail("no name recorder in this network")
        else:
            time.sleep(1)
            self.assertEqual(NAMES.names, [], "names looked up during start-up")


class PlainStart(unittest.TestCase):
    def test_the_program_starts_and_keeps_running_without_a_driver(self):
        env = dict(os.environ, NO_AT_BRIDGE="1")
        env.pop("WEBKIT_INSPECTOR_SERVER", None)
        with tempfile.TemporaryDirectory() as home:
            env["XDG_DATA_HOME"] = env["XDG_CACHE_HOME"] = home
            # Outside a private network namespace the plain program, whose interface may call
            # outside services, is not started.
            binaries = [APP] if os.environ.get("ORVALIS_E2E_HOST_NETWORK") else [PLAIN_APP, APP]
            for binary in binaries:
                p = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(2.5)
                alive = p.poll() is None
                p.terminate()
                _, err = p.communicate(timeout=10)
                self.assertTrue(alive, f"{binary} stopped: {err.decode(errors='replace')}")
                self.assertNotIn(b"error while running", err)
                # SIGTERM has its default action: the program ends by it, with nothing broken.
                self.assertEqual(p.returncode, -signal.SIGTERM, err.decode(errors="replace"))
                self.assertIsNone(BAD_END.search(err), err.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
