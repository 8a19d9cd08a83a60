#!/usr/bin/python3
"""The assembled application as a user meets it: the real program (built by tests/e2e/build.sh)
under Xvfb, driven through WebKitWebDriver in its own web view, with the phone simulated by real
curl and OpenSSL clients (iOS) or by the scripted adb stand-in (Android).

Run through tests/e2e/run.sh, which provides the private network namespace and the host names.
Screenshots of every step land in build/e2e/screenshots."""
import gzip
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import phone as ph  # noqa: E402
from harness import APP, HERE, LOG, SHOTS, AppTestCase, wait_equal, wait_for  # noqa: E402
from services import ANNOUNCEMENT, NEWS, SCHEMA_URI, SETTINGS, FakeMakerService, TestOrigin  # noqa: E402

with open(os.path.join(HERE, "logcat-capture.txt")) as f:
    CAPTURE = f.read()  # a phone's device log: analytics uploads among other lines
service = None
origin = None
# The stand-in Wi-Fi address run.sh gives the machine; without it the phone uses loopback.
WIFI = os.environ.get("ORVALIS_E2E_WIFI_ADDR")
COLLECTOR = SETTINGS["measurement_host"]  # the test origin answers it (tests/e2e/hosts)


def setUpModule():
    global service, origin
    if socket.gethostbyname("app-measurement.com") != "127.0.0.1":
        raise unittest.SkipTest("not inside tests/e2e/run.sh: the analytics hosts would leave the machine")
    if not os.access(APP, os.X_OK):
        raise unittest.SkipTest(f"{APP} is not built; run tests/e2e/build.sh")
    shutil.rmtree(SHOTS, ignore_errors=True)
    open(LOG, "w").close()
    service = FakeMakerService()
    origin = TestOrigin()


def tearDownModule():
    for server in (service, origin):
        if server:
            server.stop()


class E2E(AppTestCase):
    def setUp(self):
        for server in (service, origin):
            server.recorder.clear()


class StartUp(E2E):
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

        # The home page's usage event reached the stand-in collector under the build's id.
        def home_views():
            beacons = origin.recorder.find(lambda r: r["host"] == COLLECTOR and r["path"].startswith("/g/collect?"))
            params = [dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(b["path"]).query)) for b in beacons]
            return [p for p in params if p.get("en") == "screen_view" and p.get("ep.screen_name") == "home"]
        view = wait_for("the home page's usage event", home_views)[0]
        self.assertEqual((view["v"], view["tid"], view["ep.app_version"]), ("2", SETTINGS["measurement_id"], "1.2.4"))


class IosRoad(E2E):
    shots = "2-ios"
    APP_ID = "com.orvalis.e2e.shop"

    def test_proxy_capture_reports_and_safe_mode(self):
        s = self.start()
        self.hand_over(s)
        s.click_text("iOS", "a", exact=True)

        # Step 1: the proxy has started; the page tells what to enter on the phone.
        port = wait_for("the proxy port on the set-up page", lambda: s.find('[data-test="proxy-port"]').text.strip())
        self.assertEqual(port, "7777")
        self.assertEqual(s.find('[data-test="proxy-server"]').text.strip(), WIFI or "")
        wait_for("the footer's proxy address", lambda: f"{WIFI or ''}:7777" in s.page_text())
        s.screenshot("setup-proxy")
        s.click_text("Next →")
        s.wait_text("Certificate Installation")
        self.assertEqual(s.find("input[readonly]").attr("value"), "http://ca.orvalis.invalid")
        s.screenshot("setup-certificate")

        # The phone joins: proxy set, the CA page opened through it, that CA trusted from then on.
        phone = ph.Phone(WIFI or "127.0.0.1", int(port), tempfile.mkdtemp(dir=self.home))
        page = phone.download_ca()
        self.assertEqual((page.status, page.headers.get("content-disposition")),
                         (200, "attachment; filename=ca-orvalis.pem"))
        with open(os.path.join(self.config_home, "orvalis", "ca", "cert.pem"), "rb") as f:
            installed = f.read()
        self.assertEqual(page.body, installed.replace(b"\n", b"\r\n"), "the installation's CA, with CR LF")
        s.click_text("Start Debugging")
        wait_for("the iOS report", lambda: s.path() == "/report/ios")
        self.assertEqual([t.text.strip() for t in s.find_all(".report-tab")],
                         ["Firebase", "Universal Analytics", "SnowPlow", "Adobe Analytics"])
        s.wait_text("Waiting for hits")
        s.wait_text("iOS will queue events up to 20 minutes")
        s.screenshot("report-waiting")

        self.firebase_upload(s, phone)
        self.universal_analytics_hit(s, phone)
        self.adobe_hit(s, phone)
        self.snowplow_post(s, phone)

        # Clear empties the active tab only.
        s.find('[data-test="clear"]').click()
        s.wait_text("Waiting for hits")
        tab(s, "firebase")
        s.wait_text("3 events")
        tab(s, "ga3")
        self.assertEqual(len(rows(s)), 1)
        tab(s, "adobeanalytics")
        self.assertEqual(len(rows(s)), 1)
        tab(s, "snowplow")
        self.assertEqual(rows(s), [])
        s.screenshot("report-snowplow-cleared")

        self.safe_mode(s, phone)

    def firebase_upload(self, s, phone):
        batch = ph.measurement_batch(self.APP_ID, [
            ("_vs", {"_sc": "CartViewController", "_sn": "Cart", "_o": "auto"}),
            ("add_to_cart", {"currency": "EUR", "value": 19.99, "items": [
                {"item_id": "SKU-1", "item_name": "Trail shoe", "quantity": 1, "price": 19.99}]}),
            ("share_tapped", {"method": "airdrop", "_o": "app"}),
        ], {"plan": "premium"})
        r = phone.curl("https://app-measurement.com/a", "-H", "Content-Type: application/x-protobuf",
                       "-H", "Content-Encoding: gzip", data=ph.gzipped(batch))
        self.assertEqual((r.status, r.body, r.headers.get("content-encoding")), (200, TestOrigin.ANSWER, None),
                         "the origin's gzip answer reaches the phone decoded")
        got = origin.recorder.find(lambda q: q["path"] == "/a")
        self.assertEqual(len(got), 1)
        self.assertEqual((got[0]["method"], got[0]["body"], got[0]["headers"].get("content-encoding")),
                         ("POST", batch, None), "the upload goes on decoded")

        s.wait_text("3 events")
        s.wait_text(self.APP_ID)
        for row in ["screen_view → CartViewController", "add_to_cart", "share_tapped"]:
            s.wait_text(row)
        self.assertIn("plan\tpremium", section(s, "user-properties"))
        shared = section(s, "shared")
        for field in ["device_model\tiPhone15,2", "platform\tios", "os_version\t17.2", "app_version\t4.1.2"]:
            self.assertIn(field, shared)
        s.click_text("add_to_cart", exact=True)
        wait_for("the add_to_cart detail", lambda: s.find('[data-test="event-name"]').text == "add_to_cart")
        self.assertIn("currency EUR Items 1 #1 Trail shoe SKU-1 1 19.99", " ".join(section(s, "ecommerce").split()))
        self.assertIn("value\t19.99", section(s, "own"))
        s.screenshot("report-firebase")

    def universal_analytics_hit(self, s, phone):
        r = phone.curl("https://www.google-analytics.com/collect?v=1&tid=UA-12345-1&cid=555&t=event"
                       "&ec=video&ea=play&el=trailer&ev=3")
        self.assertEqual((r.status, r.body), (200, TestOrigin.ANSWER))
        tab(s, "ga3")
        wait_equal("the Universal Analytics row", lambda: rows(s), ["#1 event → ['video', 'play', 'trailer', 3,0] UA-12345-1"])
        self.assertIn('ea:"play"', section(s, "raw").replace("\n", ""))
        s.screenshot("report-ua")

    def adobe_hit(self, s, phone):
        # This one comes from openssl's own client, as a hand-written HTTP/1.1 request.
        request = (b"GET /b/ss/orvalisshop,orvalisglobal/0/IOSN030000/s2158?AQB=1&pageName=Checkout"
                   b"&events=purchase%2Cevent7&v1=loyal&c1=D%3DpageName&AQE=1 HTTP/1.1\r\n"
                   b"Host: orvalis-e2e.sc.omtrdc.net\r\nConnection: close\r\n\r\n")
        answer = phone.raw_https("orvalis-e2e.sc.omtrdc.net", request, phone.ca_file)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
        self.assertIn(TestOrigin.ANSWER, answer)
        tab(s, "adobeanalytics")
        wait_equal("the Adobe row", lambda: rows(s), ['#1 purchase event7 ["orvalisshop","orvalisglobal"]'])
        self.assertIn('0:"v1"1:"loyal"', section(s, "evars").replace("\n", ""))
        self.assertIn('0:"c1"1:"Checkout"2:"D=pageName"', section(s, "props").replace("\n", ""))
        s.screenshot("report-adobe")

    def snowplow_post(self, s, phone):
        event = {"schema": "iglu:com.snowplowanalytics.snowplow/unstruct_event/jsonschema/1-0-0",
                 "data": {"schema": SCHEMA_URI, "data": {"label": "checkout"}}}
        context = {"schema": "iglu:com.snowplowanalytics.snowplow/contexts/jsonschema/1-0-1",
                   "data": [{"schema": "iglu:com.snowplowanalytics.mobile/screen/jsonschema/1-0-0",
                             "data": {"name": "Cart", "id": "5b1e6a2c-4c1f-4bfe-9c5e-0d1f2a3b4c5d"}}]}
        payload = {"schema": "iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4",
                   "data": [{"e": "ue", "aid": "orvalis-e2e-shop-ios", "p": "mob", "tv": "ios-5.6.0",
                             "ue_px": ph.b64url(event), "cx": ph.b64url(context), "dtm": "1734342061023"}]}
        r = phone.curl("https://orvalis-e2e.collector.snplow.net/com.snowplowanalytics.snowplow/tp2",
                       "-H", "Content-Type: application/json; charset=utf-8", data=json.dumps(payload).encode())
        self.assertEqual(r.status, 200)
        tab(s, "snowplow")
        wait_equal("the Snowplow row", lambda: rows(s), ["#1 unstruct_event → button_click orvali...shop-ios"])
        self.assertIn("&aid", section(s, "request-data"))
        self.assertNotIn("&ue_px", section(s, "request-data"))
        self.assertEqual(" ".join(section(s, "entities").split()), "Entities 2 com.snowplowanalytics.mobile screen 1.0.0")
        self.assertEqual(" ".join(section(s, "events").split()), "Events 1")
        # The view asked the maker's service for the schema list and the context's schema.
        wait_for("the schema relay", lambda: {"/api/proxy/sp/iglu/list",
                                              "/api/proxy/sp/iglu/details/com.snowplowanalytics.mobile/screen/jsonschema/1-0-0"}
                 <= set(service.recorder.paths()))
        s.screenshot("report-snowplow")

    def safe_mode(self, s, phone):
        """Safe mode decides, per tunnel, whether a host outside the analytics list is intercepted."""
        coded = ph.gzipped(b"basket=3")

        def shop(ca):
            before = len(origin.recorder.requests)
            r = phone.curl("https://shop.example.test/basket", "-H", "Content-Type: text/plain",
                           "-H", "Content-Encoding: gzip", ca=ca, data=coded)
            return r, origin.recorder.requests[before]

        # Off (the user's setting, sent when the proxy started): every tunnel is intercepted.
        self.assertTrue(phone.verifies("shop.example.test", phone.ca_file))
        r, seen = shop(phone.ca_file)
        self.assertEqual((r.body, seen["body"], seen["headers"].get("content-encoding")), (TestOrigin.ANSWER, b"basket=3", None))

        s.find_text("Settings", "a", exact=True).click()
        s.find('[data-test="safe-mode-switch"]').click()
        wait_for("the proxy to follow safe mode",
                 lambda: phone.verifies("shop.example.test", origin.ca_file), timeout=10)
        s.screenshot("settings-safe-mode-on")
        # On: the shop's tunnel passes through untouched, with the shop's own certificate...
        self.assertFalse(phone.verifies("shop.example.test", phone.ca_file))
        r, seen = shop(origin.ca_file)
        self.assertEqual((r.headers.get("content-encoding"), gzip.decompress(r.body)), ("gzip", TestOrigin.ANSWER))
        self.assertEqual((seen["body"], seen["headers"].get("content-encoding")), (coded, "gzip"))
        # ...while the analytics hosts are still read.
        self.assertTrue(phone.verifies("www.google-analytics.com", phone.ca_file))
        phone.curl("https://www.google-analytics.com/collect?v=1&tid=UA-12345-1&cid=555&t=pageview&dp=%2Fcart")

        # Back through home and the set-up, as the user goes: the hit that came meanwhile is there.
        s.find_text("Home", "a", exact=True).click()
        s.click_text("iOS", "a", exact=True)
        s.click_text("Next →")
        s.click_text("Start Debugging")
        wait_for("the iOS report", lambda: s.path() == "/report/ios")
        tab(s, "ga3")
        wait_for("both Universal Analytics rows", lambda: len(rows(s)) == 2)
        self.assertEqual(rows(s)[0], "#2 pageview → /cart UA-12345-1")
        s.screenshot("report-ua-safe-mode")

        s.find_text("Settings", "a", exact=True).click()
        s.find('[data-test="safe-mode-switch"]').click()
        wait_for("the shop intercepted again",
                 lambda: phone.verifies("shop.example.test", phone.ca_file), timeout=10)


class AndroidRoad(E2E):
    shots = "3-android"
    APP_ID = "com.orvalis.e2e.shop"
    LOGCAT = ["-t", "1", "logcat", "-s", "GAv4", "FA", "FA-SVC", "GoogleTagManager"]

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
        # Choosing the phone switches its analytics SDKs to verbose logging, one property after another.
        def verbose():
            return [c for c in self.adb_calls() if c[-1:] == ["VERBOSE"]]
        wait_equal("the four log properties, in order", lambda: [c[4] for c in verbose()],
                   ["log.tag.FA", "log.tag.GAv4", "log.tag.GoogleTagManager", "log.tag.FA-SVC"])
        self.assertTrue(all(c[:4] == ["-t", "1", "shell", "setprop"] for c in verbose()), verbose())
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
        wait_for("the device-log stream", lambda: self.LOGCAT in self.adb_calls())
        calls = self.adb_calls()
        self.assertLess(calls.index(["-t", "1", "logcat", "-c"]), calls.index(self.LOGCAT),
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
        wait_equal("one bundle: the other app's upload is not this app's", lambda: bundles(s), ["3 events"], timeout=3)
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

        tab(s, "ga3")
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
        tab(s, "ga3")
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
    wanted = ["tail", "-n", "+1", "-f", feed]
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                count += f.read().decode(errors="replace").split("\0")[:-1] == wanted
        except OSError:
            pass
    return count


def tab(s, tool):
    s.find(f'.report-tab[data-tool="{tool}"]').click()
    wait_for(f"the {tool} view", lambda: s.find_all(f'[data-vendor="{tool}"]'))


def rows(s):
    """The rows of the report's list, newest first, as the user reads them."""
    # Each piece of text on its own, so chips that sit side by side read apart.
    return s.js("""return [...document.querySelectorAll('.report-view .hit-list-item')].map(row => {
        const parts = [], walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
        while (walk.nextNode()) if (walk.currentNode.textContent.trim()) parts.push(walk.currentNode.textContent.trim());
        return parts.join(' ').replace(/\\s+/g, ' ');
    });""")


def bundles(s):
    """The Firebase report's entry heads ("3 events"), one per bundle."""
    return [line.strip() for line in s.page_text().splitlines() if re.fullmatch(r"\d+ events", line.strip())]


def section(s, name):
    """What the report's detail section of that name shows."""
    return s.find(f'[data-section="{name}"]').text


if __name__ == "__main__":
    unittest.main(verbosity=2)
