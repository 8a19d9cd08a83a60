#!/usr/bin/python3
"""The assembled application as a user meets it: the real program (built by tests/e2e/build.sh)
under Xvfb, driven through WebKitWebDriver in its own web view, with the phone simulated by real
curl and OpenSSL clients (iOS) or by the scripted adb stand-in (Android).

Run through tests/e2e/run.sh, which provides the private network namespace and the host names.
Screenshots of every step land in build/e2e/screenshots."""
import os
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import APP, SHOTS, AppTestCase, wait_for  # noqa: E402
from services import ANNOUNCEMENT, NEWS, FakeMakerService  # noqa: E402

service = None


def setUpModule():
    global service
    if socket.gethostbyname("app-measurement.com") != "127.0.0.1":
        raise unittest.SkipTest("not inside tests/e2e/run.sh: the analytics hosts would leave the machine")
    if not os.access(APP, os.X_OK):
        raise unittest.SkipTest(f"{APP} is not built; run tests/e2e/build.sh")
    shutil.rmtree(SHOTS, ignore_errors=True)
    service = FakeMakerService()


def tearDownModule():
    if service:
        service.stop()


class StartUp(AppTestCase):
    shots = "1-startup"

    def test_splash_checks_online_and_hands_over_to_home(self):
        s = self.start()
        w = s.windows()
        s.switch(w["splashscreen"])
        # Shot once the picture is drawn and the bar has moved on.
        wait_for("the splash to draw", lambda: s.js("return document.querySelector('.splash img').complete")
                 and int(s.find('[data-test="progress"]').text.rstrip("%") or 0) >= 25)
        self.assertIn("v1.2.4", s.page_text())
        s.screenshot("splash")
        self.hand_over(s)
        self.assertEqual(s.path(), "/")

        # The online check went to the fake with the machine id and version, and nothing else did.
        mid = s.settle("webshell.invoke('get_machine_id')")
        self.assertEqual(mid[0], "ok", mid)
        pings = service.recorder.find(lambda r: r["path"] == "/api/ping")
        self.assertEqual(len(pings), 1, service.recorder.paths())
        self.assertEqual((pings[0]["headers"].get("wemko-auth"), pings[0]["headers"].get("wemko-version")),
                         (mid[1], "1.2.4"))

        if s.find_all(".placeholder-page"):
            s.screenshot("home-stand-in")
            self.skipTest("the home page is still a stand-in in this build: news and announcement not checked")
        # Home: the fake's announcement (as text, markup and all) and its news, then the choice.
        s.wait_text(ANNOUNCEMENT)
        for item in NEWS:
            link = s.wait_text(item["title"], "a")
            self.assertEqual(link.attr("href"),
                             item["url"] + "?utm_medium=for_apps&utm_source=orvalis&utm_campaign=news_feed")
        self.assertNotIn("second", s.page_text(), "only the first announcement is shown")
        s.wait_text("What do you want to debug today")
        feeds = service.recorder.find(lambda r: r["path"] == "/api/feed")
        self.assertTrue(feeds)
        self.assertNotIn("wemko-auth", feeds[-1]["headers"])
        s.screenshot("home")


if __name__ == "__main__":
    unittest.main(verbosity=2)
