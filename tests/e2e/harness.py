"""Driving the real application through WebKitWebDriver: one driver per test class, one session
(one start of the program, with fresh storage and configuration) per test, screenshots into the
build folder."""
import base64
import os
import shutil
import sys
import tempfile
import unittest

import webdriver
from program_end import Recorded, check_end, log_size, quit_program
from webdriver import Driver, WebDriverError, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("BUILD_DIR", os.path.join(TOP, "build"))
OUT = os.path.join(BUILD, "e2e")
APP = os.environ.get("ORVALIS_E2E_BINARY", os.path.join(OUT, "app", "src", "main", "orvalis"))
SHOTS = os.path.join(OUT, "screenshots")
LOG = os.path.join(OUT, "application.log")  # the program's own output, "NEW HIT:" lines and all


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


class Session(webdriver.Session):
    """One start of the application, with its screenshots."""

    def __init__(self, driver, shots_prefix, binary=APP):
        super().__init__(driver, binary)
        self.prefix = shots_prefix
        self.shot_count = 0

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


class AppTestCase(unittest.TestCase):
    """Each test starts the application with fresh storage and configuration folders."""

    shots = "app"

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="orvalis-e2e-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)

    def start(self, binary=APP, **env):
        """Starts the program (`binary`: another copy of it); returns the session once both windows
        carry the shell's page API."""
        run = tempfile.mkdtemp(dir=self.home)
        self.env = dict(os.environ, NO_AT_BRIDGE="1", **env)
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"):
            self.env.pop(var, None)
        for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            self.env[var] = os.path.join(run, var.lower())
            os.makedirs(self.env[var])
        self.config_home = self.env["XDG_CONFIG_HOME"]
        # The driver hands its environment to the program: one driver per start.
        driver = Driver(self.env, LOG)
        self.addCleanup(driver.stop)
        self.program = Recorded(binary, run)
        self.log_from = log_size(LOG)
        session = Session(driver, self.shots, self.program.binary)
        self.addCleanup(session.close)
        self.addCleanup(self.quit_and_check_end, session)
        self.addCleanup(self._shot_on_failure, session)
        wait_for("both windows with the page interface",
                 lambda: len(session.handles()) == 2 and None not in session.windows() and session.windows())
        return session

    def log_since_start(self):
        """What the program has written to its log since this test started it."""
        with open(LOG, "rb") as f:
            f.seek(self.log_from)
            return f.read()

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
