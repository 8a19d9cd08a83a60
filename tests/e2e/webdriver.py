"""The WebDriver client both runs of the whole program use (tests/e2e and the shell's own,
src/main/tests/application_e2e.py): a WebKitWebDriver process on loopback, its sessions (one
start of the program each), and finding and clicking by what the user sees."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


def wait_for(what, fn, timeout=15.0, interval=0.1):
    """Polls fn until it returns something true; returns that. A driver error counts as not yet."""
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """A WebKitWebDriver process on loopback. It hands its environment to the programs it starts,
    and their output comes through it: into `log_path`, or shown (E2E_VERBOSE=1)."""

    def __init__(self, env, log_path):
        self.port = free_port()
        self.log = open(log_path, "ab")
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


def xpath_literal(text):
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in text.split("'")) + ")"


class Session:
    """One WebDriver session: one start of the program `binary`."""

    def __init__(self, driver, binary):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.id = driver.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        return self.driver.call(method, f"/session/{self.id}{path}", body)

    def handles(self):
        return self.call("GET", "/window/handles")

    def switch(self, handle):
        self.call("POST", "/window", {"handle": handle})

    def windows(self):
        """Label -> handle of every open window (None: a page without the shell's interface)."""
        out = {}
        for h in self.handles():
            self.switch(h)
            out[self.js("return window.webshell ? webshell.window.label : null")] = h
        return out

    def rect(self):
        return self.call("GET", "/window/rect")

    def js(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        """Runs `script` with `done` bound to the callback; returns what it passes to done."""
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self.call("POST", "/execute/async", {"script": body, "args": list(args)})

    def settle(self, expression):
        """Awaits a page promise: ["ok", value] or ["err", message]."""
        return self.js_async(
            f"Promise.resolve().then(() => {expression}).then(v => done(['ok', v]), e => done(['err', String(e)]));")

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

    def close(self):
        try:
            self.call("DELETE", "")
        except (WebDriverError, OSError):
            pass
