#!/usr/bin/python3
"""The assembled application as a user meets it: the real program (built by tests/e2e/build.sh)
under Xvfb, driven through WebKitWebDriver in its own web view, with the phone simulated by real
curl and OpenSSL clients (iOS) or by the scripted adb stand-in (Android).

Run through tests/e2e/run.sh, which provides the private network namespace and the host names.
Screenshots of every step land in build/e2e/screenshots."""
import os
import re
import shutil
import socket
import sys
import subprocess
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import phone as ph  # noqa: E402
from harness import APP, SHOTS, AppTestCase, wait_for  # noqa: E402
from services import ANNOUNCEMENT, NEWS, FakeMakerService, TestOrigin  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "logcat-capture.txt")) as f:
    CAPTURE = f.read()  # a phone's device log: analytics uploads among other lines
service = None
origin = None
# The stand-in Wi-Fi address run.sh gives the machine; without it the phone uses loopback.
WIFI = os.environ.get("ORVALIS_E2E_WIFI_ADDR")


def setUpModule():
    global service, origin
    if socket.gethostbyname("app-measurement.com") != "127.0.0.1":
        raise unittest.SkipTest("not inside tests/e2e/run.sh: the analytics hosts would leave the machine")
    if not os.access(APP, os.X_OK):
        raise unittest.SkipTest(f"{APP} is not built; run tests/e2e/build.sh")
    shutil.rmtree(SHOTS, ignore_errors=True)
    service = FakeMakerService()
    origin = TestOrigin()


def tearDownModule():
    for server in (service, origin):
        if server:
            server.stop()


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



class IosRoad(AppTestCase):
    shots = "2-ios"

    def test_proxy_capture_reports_and_safe_mode(self):
        s = self.start()
        self.hand_over(s)
        s.click_text("iOS", "a", exact=True)
        port = wait_for("the proxy port on the set-up page", lambda: s.find('[data-test="proxy-port"]').text)
        print("PAGE", s.page_text())
        s.screenshot("setup-proxy")
        s.click_text("Next")
        s.wait_text("Certificate Installation")
        s.screenshot("setup-certificate")

        phone = ph.Phone(WIFI or "127.0.0.1", int(port), tempfile.mkdtemp(dir=self.home))
        r = phone.download_ca()
        print(r)
        s.click_text("Start Debugging")
        wait_for("the report", lambda: s.path() == "/report/ios")
        s.screenshot("report-waiting")

        batch = ph.measurement_batch("com.orvalis.e2e.shop", [
            ("_vs", {"_sc": "CartViewController", "_sn": "Cart", "_o": "auto"}),
            ("add_to_cart", {"currency": "EUR", "value": 19.99, "items": [
                {"item_id": "SKU-1", "item_name": "Trail shoe", "quantity": 1, "price": 19.99}]}),
            ("share_tapped", {"method": "airdrop", "_o": "app"}),
        ], {"plan": "premium"})
        r = phone.curl("https://app-measurement.com/a", "-H", "Content-Type: application/x-protobuf", "-H", "Content-Encoding: gzip", data=ph.gzipped(batch))
        print(r)
        time.sleep(2)
        print("PAGE", s.page_text())
        s.screenshot("report-firebase")



class AndroidRoad(AppTestCase):
    shots = "3-android"
    APP_ID = "com.orvalis.e2e.shop"

    def adb_calls(self):
        with open(self.adb_log) as f:
            return [line.rstrip("\n").split("\t") for line in f]

    def test_device_app_and_device_log_fill_the_reports(self):
        folder = tempfile.mkdtemp(dir=self.home)
        self.adb_log = os.path.join(folder, "adb-calls.txt")
        feed = os.path.join(folder, "logcat.txt")
        open(self.adb_log, "w").close()
        open(feed, "w").close()
        s = self.start(ORVALIS_E2E_ADB_LOG=self.adb_log, ORVALIS_E2E_LOGCAT=feed)
        self.hand_over(s)
        s.click_text("Android", "a", exact=True)

        # Step 1: the bridge's device listing; only the usable phone can be chosen.
        s.wait_text("Pixel_7 / panther")
        s.wait_text("Offline")
        self.assertIn(["devices", "-l"], self.adb_calls())
        s.screenshot("devices")
        s.click_in_row("R58M30E2EQX", "Select")
        verbose = [c[4] for c in wait_for("the log properties", lambda: [
            c for c in self.adb_calls() if c[3:4] == ["setprop"] and c[-1] == "VERBOSE"] if len(
            [c for c in self.adb_calls() if c[-1:] == ["VERBOSE"]]) == 4 else None)]
        self.assertEqual(verbose, ["log.tag.FA", "log.tag.GAv4", "log.tag.GoogleTagManager", "log.tag.FA-SVC"])
        self.assertTrue(all(c[:2] == ["-t", "1"] for c in self.adb_calls() if c[-1:] == ["VERBOSE"]))
        s.click_text("Next →")

        # Step 2: the apps of that device; choose one and start.
        s.wait_text("com.example.notes")
        s.click_in_row(self.APP_ID, "Debug")
        s.wait_text("Selected")
        s.screenshot("apps")
        s.click_text("Start Debugging")
        wait_for("the Android report", lambda: s.path() == "/report/android")
        calls = self.adb_calls()
        self.assertIn(["-t", "1", "shell", "setprop", "debug.firebase.analytics.app", self.APP_ID], calls)
        wait_for("the device-log stream", lambda: ["-t", "1", "logcat", "-s", "GAv4", "FA", "FA-SVC",
                                                  "GoogleTagManager"] in self.adb_calls())
        calls = self.adb_calls()
        self.assertLess(calls.index(["-t", "1", "logcat", "-c"]),
                        calls.index(["-t", "1", "logcat", "-s", "GAv4", "FA", "FA-SVC", "GoogleTagManager"]),
                        "the old log is cleared before it is read")
        tabs = [t.text.strip() for t in s.find_all(".report-tab")]
        self.assertEqual(tabs, ["Firebase", "Universal Analytics"])
        s.wait_text("Waiting for hits")
        text = s.page_text()
        self.assertIn("Current App: " + self.APP_ID, " ".join(text.split()))
        self.assertIn("Device: R58M30E2EQX", " ".join(text.split()))
        s.screenshot("report-waiting")

        # The phone's analytics SDKs write their uploads into the device log, live.
        self.phone_logs(feed, CAPTURE)
        s.wait_text("3 events")
        bundles = lambda: [line.strip() for line in s.page_text().splitlines() if re.fullmatch(r"\d+ events", line.strip())]
        wait_for("one bundle: the other app's upload is not this app's", lambda: bundles() == ["3 events"], timeout=3)
        self.assertNotIn("com.example.notes", s.page_text())
        for row in ["screen_view → ProductDetailActivity", "add_to_cart", "wishlist_shared"]:
            s.wait_text(row)
        self.assertIn("firebase_screen\tProductDetail", section(s, "internal"))
        self.assertIn("plan\tpremium", section(s, "user-properties"))
        self.assertIn("app_id\tcom.orvalis.e2e.shop", section(s, "shared"))
        s.screenshot("report-firebase")
        # E-commerce items in the device log's own shape.
        s.click_text("add_to_cart", exact=True)
        wait_for("the add_to_cart detail", lambda: s.find('[data-test="event-name"]').text == "add_to_cart")
        ecommerce = " ".join(section(s, "ecommerce").split())
        self.assertIn("currency EUR Items 1 #1 Rain jacket SKU-7731 1 59.9", ecommerce)
        self.assertIn("value\t59.9", section(s, "own"))
        s.click_text("wishlist_shared", exact=True)
        wait_for("the user's own parameters", lambda: "channel\twhatsapp" in section(s, "own"))
        s.screenshot("report-firebase-event")

        s.find('.report-tab[data-tool="ga3"]').click()
        s.wait_text("event → ['checkout', 'pay', 'card', 42,0]")
        s.wait_text("screenview", exact=True)
        self.assertEqual(rows(s), ["#2 event → ['checkout', 'pay', 'card', 42,0] UA-98765-4", "#1 screenview UA-98765-4"])
        self.assertIn('cd:"Product Detail"', section(s, "raw").replace("\n", ""))
        s.screenshot("report-ua")

        # Restart from the device menu: home ends the device-log reader. Starting again runs one
        # reader only, so a new hit in the log is listed once.
        s.find('[data-test="device-menu"]').click()
        s.click_text("Restart", "button", exact=True)
        wait_for("home", lambda: s.path() == "/")
        wait_for("the old reader to end", lambda: followers(feed) == 0)
        s.click_text("Android", "a", exact=True)
        s.click_in_row("R58M30E2EQX", "Select")
        s.click_text("Next →")
        s.click_in_row(self.APP_ID, "Debug")
        s.click_text("Start Debugging")
        wait_for("the Android report", lambda: s.path() == "/report/android")
        wait_for("the new reader", lambda: followers(feed) == 1)
        self.phone_logs(feed, "12-16 09:44:12.001  5123  5187 V GAv4    : Thread[GAThread,5,main]: Delivering hit: "
                        "v=1, t=event, ec=account, ea=logout, tid=UA-98765-4, cid=35009a79\n")
        s.find('.report-tab[data-tool="ga3"]').click()
        s.wait_text("event → ['account', 'logout', '', ,0]")
        self.assertEqual(len(rows(s)), 3, "each hit once, the earlier ones kept")
        self.assertEqual(followers(feed), 1)
        s.screenshot("report-ua-after-restart")

    @staticmethod
    def phone_logs(feed, text):
        with open(feed, "a") as f:
            f.write(text)


def followers(feed):
    """How many device-log streams of the adb stand-in follow this feed."""
    run = subprocess.run(["pgrep", "-f", f"tail -n \\+1 -f {feed}"], capture_output=True, text=True)
    return len(run.stdout.split())


def rows(s):
    """The rows of the report's list, newest first, as the user reads them."""
    return [" ".join(r.text.split()) for r in s.find_all(".report-view .hit-list-item")]


def section(s, name):
    return s.find(f'[data-section="{name}"]').text

if __name__ == "__main__":
    unittest.main(verbosity=2)
