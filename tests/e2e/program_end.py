"""The program's end, as the end-to-end runs check it after each session: the driver starts the
program through a recorder that keeps its process id and exit status; the test quits it the way
the user does (the windows' close buttons); then the status and the program's log are judged."""
import os
import re
import time

# What the C library, the sanitizers and the C++ runtime print when a process dies badly.
BAD_END = re.compile(rb"free\(\): |double free|malloc\(\): |corrupted (size|double-linked)|Aborted|"
                     rb"Segmentation fault|stack smashing|AddressSanitizer|LeakSanitizer|ThreadSanitizer|"
                     rb"UndefinedBehaviorSanitizer|runtime error: |terminate called")

RECORDER = """#!/usr/bin/python3
import signal, subprocess, sys
child = subprocess.Popen([{app!r}] + sys.argv[1:])
with open({pid!r}, "w") as f:
    f.write(str(child.pid))
for s in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, lambda n, _frame: child.send_signal(n))
signal.signal(signal.SIGINT, signal.SIG_IGN)
code = child.wait()
with open({status!r} + ".tmp", "w") as f:
    f.write(str(code))
import os
os.rename({status!r} + ".tmp", {status!r})
sys.exit(code if code >= 0 else 128 - code)
"""


class Recorded:
    """A program started through the recorder: `binary` is what the driver is given."""

    def __init__(self, app, folder):
        self.pid_path = os.path.join(folder, "program.pid")
        self.status_path = os.path.join(folder, "program.status")
        self.binary = os.path.join(folder, "recorded-program")
        with open(self.binary, "w") as f:
            f.write(RECORDER.format(app=os.path.abspath(app), pid=self.pid_path, status=self.status_path))
        os.chmod(self.binary, 0o755)

    def pid(self, timeout=10.0):
        return int(_wait_file(self.pid_path, timeout) or 0) or None

    def status(self, timeout):
        """The exit status (negative: killed by that signal), or None while it runs."""
        text = _wait_file(self.status_path, timeout)
        return int(text) if text else None


def _wait_file(path, timeout):
    end = time.monotonic() + timeout
    while True:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return text
        except FileNotFoundError:
            pass
        if time.monotonic() > end:
            return None
        time.sleep(0.05)


def log_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def quit_program(session):
    """Quits as the user does: each window's close button (the page's own close where there is
    none), the main window last. `session` is a driver session with windows(), switch() and js()."""
    try:
        windows = session.windows()
    except Exception:  # the program may be gone already; check_end tells
        windows = {}
    for label in sorted(windows, key=lambda label: label == "main"):
        try:
            session.switch(windows[label])
            # Later, so that the script returns before its window goes.
            session.js("const b = document.querySelector('.window-close');"
                       "setTimeout(() => b ? b.click() : webshell.window.close(), 0)")
        except Exception:
            pass


def check_end(test, recorded, log_path, log_from, expected=0, timeout=20.0):
    """Fails `test` unless the program has ended with `expected` and its log since `log_from` holds no
    report of a bad end; the failure shows the log's tail."""
    status = recorded.status(timeout)
    try:
        with open(log_path, "rb") as f:
            f.seek(log_from)
            text = f.read()
    except OSError:
        text = b""
    tail = b"\n".join(text.splitlines()[-40:]).decode(errors="replace")
    if status is None:
        test.fail(f"the program had not ended {timeout:.0f}s after it was quit; its log ends:\n{tail}")
    bad = BAD_END.search(text)
    if status != expected or bad:
        why = f"exit status {status}, not {expected}" if status != expected else f"its log reports {bad.group(0)!r}"
        test.fail(f"the program ended badly ({why}); its log ends:\n{tail}")
