"""Driving the real application through WebKitWebDriver: one driver per test class, one session
(one start of the program, with fresh storage and configuration) per test, screenshots into the
build folder."""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from program_end import Recorded, check_end, log_size, quit_program

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("BUILD_DIR", os.path.join(TOP, "build"))
OUT = os.path.join(BUILD, "e2e")
APP = os.environ.get("ORVALIS_E2E_BINARY", os.path.join(OUT, "app", "src", "main", "orvalis"))
SHOTS = os.path.join(OUT, "screenshots")
LOG = os.path.join(OUT, "application.log")  # the program's own output, "NEW HIT:" lines and all


def wait_for(what, fn, timeout=15.0, interval=0.1):
    """Polls fn until it returns something true; returns that."""
    end = time.monotonic() + timeout
    value = None
    while True:
        try:
            value = fn()
        except WebDriverError as e:
            value = e
        if value and not isinstance(value, WebDriverError):
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}; last value {value!r}")
        time.sleep(interval)


def wait_equal(what, fn, expected, timeout=15.0):
    """Polls fn until it returns `expected`; the failure shows what it returned last."""
    last = []

    def check():
        last[:] = [fn()]
        return last[0] == expected

    try:
        wait_for(what, check, timeout)
    except AssertionError:
        raise AssertionError(f"timed out after {timeout}s waiting for {what}: {last[0] if last else None!r} "
                             f"is not {expected!r}") from None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """A WebKitWebDriver process on loopback."""

    def __init__(self, env):
        self.port = free_port()
        # The program's own output comes through the driver: into the log, or shown (E2E_VERBOSE=1).
        self.log = open(LOG, "ab")
        out = None if os.environ.get("E2E_VERBOSE") else self.log
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                     stdout=out, stderr=out)
        wait_for("WebKitWebDriver", self._up)

    def _up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read())["value"]
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}") from None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class Element:
    def __init__(self, session, ref):
        self.s = session
        self.ref = ref

    def _call(self, method, what, body=None):
        return self.s.call(method, f"/element/{self.ref}{what}", body)

    @property
    def text(self):
        """What the user reads there (innerText: table cells apart, hidden parts left out)."""
        return self.s.js("return arguments[0].innerText", self.json)

    def click(self):
        self._call("POST", "/click", {})
        return self

    def attr(self, name):
        return self._call("GET", f"/property/{name}")

    def displayed(self):
        # The driver's own "displayed" check calls some drawn, truncated row texts hidden.
        return self.s.js("const e = arguments[0], r = e.getBoundingClientRect();"
                         "return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';", self.json)

    @property
    def json(self):
        return {ELEMENT_KEY: self.ref}


class Session:
    """One start of the application."""

    def __init__(self, driver, shots_prefix, binary=APP):
        self.driver = driver
        self.prefix = shots_prefix
        self.shot_count = 0
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.id = driver.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        return self.driver.call(method, f"/session/{self.id}{path}", body)

    def handles(self):
        return self.call("GET", "/window/handles")

    def switch(self, handle):
        self.call("POST", "/window", {"handle": handle})

    def windows(self):
        """Label -> handle of every open window."""
        out = {}
        for h in self.handles():
            self.switch(h)
            out[self.js("return window.webshell ? webshell.window.label : null")] = h
        return out

    def js(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def settle(self, expression):
        """Awaits a page promise: ["ok", value] or ["err", message]."""
        body = ("const done = arguments[arguments.length - 1];\n"
                f"Promise.resolve().then(() => {expression}).then(v => done(['ok', v]), e => done(['err', String(e)]));")
        return self.call("POST", "/execute/async", {"script": body, "args": []})

    # Finding by what the user sees.
    def find_all(self, css):
        return [Element(self, list(e.values())[0]) for e in self.call("POST", "/elements", {"using": "css selector", "value": css})]

    def find(self, css):
        return Element(self, list(self.call("POST", "/element", {"using": "css selector", "value": css}).values())[0])

    def find_text(self, text, tag="*", exact=False):
        """The innermost visible element of that tag whose text contains `text` (or is it)."""
        test = (f"normalize-space(.) = {xpath_literal(text)}" if exact
                else f"contains(normalize-space(.), {xpath_literal(text)})")
        xpath = f"//{tag}[{test}][not(.//{tag}[{test}])]"
        found = self.call("POST", "/elements", {"using": "xpath", "value": xpath})
        for e in found:
            el = Element(self, list(e.values())[0])
            if el.displayed():
                return el
        raise WebDriverError(f"no visible {tag} with the text {text!r}")

    def wait_text(self, text, tag="*", timeout=15.0, exact=False):
        return wait_for(f"{text!r} on the page", lambda: self.find_text(text, tag, exact), timeout)

    def click_text(self, text, tag="*", timeout=15.0, exact=False):
        return self.wait_text(text, tag, timeout, exact).click()

    def click_in_row(self, row_text, link_text, timeout=15.0):
        """Clicks the control reading `link_text` in the table row that shows `row_text`."""
        xpath = (f"//tr[contains(normalize-space(.), {xpath_literal(row_text)})]"
                 f"//*[normalize-space(.) = {xpath_literal(link_text)}][not(*[normalize-space(.) = {xpath_literal(link_text)}])]")
        ref = wait_for(f"{link_text!r} in the row of {row_text!r}",
                       lambda: self.call("POST", "/element", {"using": "xpath", "value": xpath}), timeout)
        return Element(self, list(ref.values())[0]).click()

    def page_text(self):
        return self.js("return document.body.innerText")

    def path(self):
        return self.js("return location.pathname")

    def screenshot(self, name):
        """Saves what the current window shows as <prefix>-<n>-<name>.png in the build folder."""
        os.makedirs(SHOTS, exist_ok=True)
        self.shot_count += 1
        # The driver takes the last frame drawn: let the page draw what it has first.
        self.call("POST", "/execute/async", {"script": "const done = arguments[0];"
                  "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));", "args": []})
        png = base64.b64decode(self.call("GET", "/screenshot"))
        path = os.path.join(SHOTS, f"{self.prefix}-{self.shot_count:02d}-{name}.png")
        with open(path, "wb") as f:
            f.write(png)
        return path

    def close(self):
        try:
            self.call("DELETE", "")
        except (WebDriverError, OSError):
            pass


def xpath_literal(text):
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in text.split("'")) + ")"


class AppTestCase(unittest.TestCase):
    """Each test starts the application with fresh storage and configuration folders."""

    shots = "app"

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="orvalis-e2e-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)

    def start(self, **env):
        """Starts the program; returns the session once both windows carry the shell's page API."""
        run = tempfile.mkdtemp(dir=self.home)
        self.env = dict(os.environ, NO_AT_BRIDGE="1", **env)
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"):
            self.env.pop(var, None)
        for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            self.env[var] = os.path.join(run, var.lower())
            os.makedirs(self.env[var])
        self.config_home = self.env["XDG_CONFIG_HOME"]
        # The driver hands its environment to the program: one driver per start.
        driver = Driver(self.env)
        self.addCleanup(driver.stop)
        self.program = Recorded(APP, run)
        self.log_from = log_size(LOG)
        session = Session(driver, self.shots, self.program.binary)
        self.addCleanup(session.close)
        self.addCleanup(self.quit_and_check_end, session)
        self.addCleanup(self._shot_on_failure, session)
        wait_for("both windows with the page interface",
                 lambda: len(session.handles()) == 2 and None not in session.windows() and session.windows())
        return session

    def quit_and_check_end(self, session):
        """Quits the program as the user does (each window's close button, the main window last)
        and checks that it ended with status 0 and a clean log."""
        quit_program(session)
        check_end(self, self.program, LOG, self.log_from)

    def _shot_on_failure(self, session):
        result = self._outcome.result
        if any(test is self for test, _ in result.failures + result.errors):
            try:
                session.screenshot("FAILED")
                print(f"\n--- page at the failure ({session.path()}):\n{session.page_text()}", file=sys.stderr)
            except (WebDriverError, OSError):
                pass

    def hand_over(self, s):
        """Waits for the splash to hand over; leaves the session on the main window."""
        wait_for("the splash to hand over to the main window", lambda: len(s.handles()) == 1, timeout=20)
        s.switch(s.handles()[0])
        self.assertEqual(s.js("return webshell.window.label"), "main")
        wait_for("the main window to show", lambda: s.js("return document.visibilityState") == "visible")
