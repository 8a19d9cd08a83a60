#!/usr/bin/python3
"""The assembled application as a user meets it: the real program (built by tests/e2e/build.sh)
under Xvfb, driven through WebKitWebDriver in its own web view, with the phone simulated by real
curl and OpenSSL clients (iOS) or by the scripted adb stand-in (Android).

Run through tests/e2e/run.sh, which provides the private network namespace and the host names.
Screenshots of every step land in build/e2e/screenshots."""
import base64
import gzip
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import phone as ph  # noqa: E402
from harness import APP, HERE, LOG, SHOTS, TOP, AppTestCase, wait_equal  # noqa: E402
from services import ANNOUNCEMENT, NEWS, SCHEMA_URI, SETTINGS, FakeMakerService, TestOrigin  # noqa: E402
from webdriver import Driver, wait_for  # noqa: E402

with open(os.path.join(HERE, "logcat-capture.txt")) as f:
    CAPTURE = f.read()  # a phone's device log: analytics uploads among other lines
service = None
origin = None
# The stand-in Wi-Fi address run.sh gives the machine; without it the phone uses loopback.
WIFI = os.environ.get("ORVALIS_E2E_WIFI_ADDR")
COLLECTOR = SETTINGS["measurement_host"]  # the test origin answers it (tests/e2e/hosts)


def setUpModule():
    global service, origin
    # In CI a missing prerequisite is a failure, not a pass with nothing run.
    missing = AssertionError if os.environ.get("CI") == "true" else unittest.SkipTest
    if socket.gethostbyname("app-measurement.com") != (WIFI or "127.0.0.1"):
        raise missing("not inside tests/e2e/run.sh: the analytics hosts would leave the machine")
    if not os.access(APP, os.X_OK):
        raise missing(f"{APP} is not built; run tests/e2e/build.sh")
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


class OfflineStart(E2E):
    """A start of its own: the stored state of the other start-ups stays out of it."""
    shots = "1-offline"

    def test_a_service_that_says_no_holds_the_user_on_the_offline_screen_until_it_says_yes(self):
        service.ping = {"status": "maintenance", "reason": "Down for a moment, back soon."}
        self.addCleanup(setattr, service, "ping", {"status": "ok"})
        s = self.start()
        self.hand_over(s)
        s.wait_text("D'oh!")
        self.assertEqual(s.find('[data-test="offline-reason"]').text.strip(), "Down for a moment, back soon.")
        self.assertNotIn("What do you want to debug today", s.page_text())
        s.screenshot("offline")
        # "Try Again" asks again; once the service says yes the user gets in.
        service.ping = {"status": "ok"}
        s.find('[data-test="try-again"]').click()
        s.wait_text("What do you want to debug today")
        self.assertGreaterEqual(len(service.recorder.find(lambda r: r["path"] == "/api/ping")), 2)


class IosRoad(E2E):
    shots = "2-ios"
    APP_ID = "com.orvalis.e2e.shop"

    def test_proxy_capture_reports_and_safe_mode(self):
        s = self.start()
        self.hand_over(s)
        # First a Wi-Fi pairing search, which finds no mDNS daemon here and gives up; that once
        # freed the program's handle, and the proxy's first event then took the program down.
        s.click_text("Android", "a", exact=True)
        wait_for("the device list", lambda: s.find_all('[data-test="link-device"]'))[0].click()
        s.wait_text("Link New Device")
        wait_for("the search to give up", lambda: b"Failed to create daemon: " in self.log_since_start())
        s.find('[data-test="link-close"]').click()
        wait_for("the dialog to close", lambda: not s.find_all('[data-test="link-device-dialog"]'))
        s.click_text("Home", "a", exact=True)
        wait_for("home", lambda: s.path() == "/")
        s.click_text("iOS", "a", exact=True)

        # Step 1: the proxy has started; the page tells what to enter on the phone.
        port = wait_for("the proxy port on the set-up page", lambda: s.find('[data-test="proxy-port"]').text.strip())
        self.assertEqual(port, "7777")
        self.assertEqual(s.find('[data-test="proxy-server"]').text.strip(), WIFI or "")
        wait_for("the footer's proxy address", lambda: (f"{WIFI}:7777" if WIFI else "No network found") in s.page_text())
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
        self.assertEqual(len(rows(s)), 2)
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
        # The web tracker's beacon: the parameters in a text body, nothing in the query.
        r = phone.curl("https://www.google-analytics.com/collect", "-H", "Content-Type: text/plain;charset=UTF-8",
                       data=b"v=1&_v=j101&tid=UA-12345-1&cid=555&t=pageview&dp=%2Fcheckout%2Fpay&dt=Pay%20now")
        self.assertEqual((r.status, r.body), (200, TestOrigin.ANSWER))
        wait_equal("both Universal Analytics rows", lambda: rows(s),
                   ["#2 pageview → /checkout/pay UA-12345-1", "#1 event → ['video', 'play', 'trailer', 3,0] UA-12345-1"])
        self.assertIn('dt:"Pay now"', section(s, "raw").replace("\n", ""))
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

        # A web tracker's GET hit to the collector: the event in the query, its context as JSON.
        screen = {"schema": "iglu:com.snowplowanalytics.mobile/screen/jsonschema/1-0-0",
                  "data": {"name": "Sale", "id": "0d6c7f1e-2a3b-4c5d-8e9f-a0b1c2d3e4f5", "type": "50% off"}}
        query = urllib.parse.urlencode({
            "e": "pv", "url": "https://shop.example.test/sale?ref=news", "page": "Sale", "aid": "orvalis-e2e-shop-web",
            "p": "web", "tv": "js-3.17.0", "co": json.dumps({"schema": context["schema"], "data": [screen]})})
        r = phone.curl(f"https://orvalis-e2e.collector.snplow.net/i?{query}")
        self.assertEqual(r.status, 200)
        wait_equal("both Snowplow rows", lambda: rows(s),
                   ["#2 Page View → /sale orvali...shop-web", "#1 unstruct_event → button_click orvali...shop-ios"])
        self.assertIn("https://shop.example.test/sale?ref=news", section(s, "request-data"))
        self.assertEqual(" ".join(section(s, "entities").split()), "Entities 2 com.snowplowanalytics.mobile screen 1.0.0")
        s.screenshot("report-snowplow-get")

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
        wait_for("all three Universal Analytics rows", lambda: len(rows(s)) == 3)
        self.assertEqual(rows(s)[0], "#3 pageview → /cart UA-12345-1")
        s.screenshot("report-ua-safe-mode")

        s.find_text("Settings", "a", exact=True).click()
        s.find('[data-test="safe-mode-switch"]').click()
        wait_for("the shop intercepted again",
                 lambda: phone.verifies("shop.example.test", phone.ca_file), timeout=10)


with open(os.path.join(TOP, "config", "settings.json")) as f:
    TOKEN = json.load(f)["safe_mode_token"]
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


class BareMachine(E2E):
    """A machine as it comes: no mDNS daemon (as everywhere here), no adb beside the program and no
    network but loopback. Each road says what is missing and what to do; the program ends well."""
    shots = "4-bare-machine"

    def test_each_road_says_what_is_missing(self):
        if not WIFI:
            self.skipTest("no stand-in Wi-Fi to take away")
        # The program alone, with no sidecar beside it: a link, so /proc/self/exe names this folder.
        folder = tempfile.mkdtemp(dir=os.path.dirname(APP))
        self.addCleanup(shutil.rmtree, folder, True)
        alone = os.path.join(folder, "orvalis")
        os.link(APP, alone)
        subprocess.run(["ip", "link", "set", "e2e0", "down"], check=True)
        self.addCleanup(restore_wifi)
        s = self.start(binary=alone)
        self.hand_over(s)

        s.click_text("Android", "a", exact=True)
        s.wait_text("adb could not be started (")
        self.assertIn('please install the Android Debug Bridge and then click the "reload" button.', s.page_text())
        self.assertIn(b"binaries/sidecar/adb could not be started: ", self.log_since_start())
        s.screenshot("no-adb")

        s.click_text("Home", "a", exact=True)
        wait_for("home", lambda: s.path() == "/")
        s.click_text("iOS", "a", exact=True)
        s.wait_text("No network found: connect this computer to the Wi-Fi your phone uses, then start Orvalis again.")
        wait_for("the proxy port", lambda: s.find('[data-test="proxy-port"]').text.strip() == "7777")
        self.assertEqual(s.find('[data-test="proxy-address"]').text.strip(), "No network found")
        s.screenshot("no-network")


def restore_wifi():
    subprocess.run(["ip", "link", "set", "e2e0", "up"], check=True)
    subprocess.run(["ip", "route", "replace", "default", "via", "10.77.0.1"], check=True)


class AttackPage(http.server.ThreadingHTTPServer):
    """A web site on another host of the network, as any page the user opens in a browser: it
    tries to switch the proxy's safe mode off the ways a page can, then titles itself "done"."""

    def __init__(self, address, proxy_port):
        off = f"/dta/{TOKEN}/safe-mode/off"
        targets = [f"http://{host}:{proxy_port}{off}" for host in ("127.0.0.1", "localhost")]
        page = ("<!doctype html><title>loading</title><body><script>"
                f"const targets = {json.dumps(targets)};"
                "const img = (u) => new Promise((done) => { const i = new Image(); i.onload = i.onerror = done; i.src = u; });"
                "const tries = targets.flatMap((u) => [img(u), fetch(u, { mode: 'no-cors' }).catch(() => {}),"
                "  fetch(u, { headers: { 'X-Orvalis-Control': 'guess' } }).catch(() => {})]);"
                "Promise.all(tries).then(() => { document.title = 'done'; });"
                "</script></body>").encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                handler.send_response(200)
                handler.send_header("Content-Type", "text/html")
                handler.send_header("Content-Length", str(len(page)))
                handler.end_headers()
                handler.wfile.write(page)

            def log_message(handler, *args):
                pass

        super().__init__((address, 0), Handler)
        self.url = f"http://{address}:{self.server_address[1]}/"
        threading.Thread(target=self.serve_forever, daemon=True).start()


class SharedNetwork(E2E):
    """The proxy on a shared network: another host there and a web page in the user's browser
    try to switch safe mode off; only the application's own switch does."""
    shots = "3-shared"
    LAN = "10.200.0.2"  # another host on the network: a second address on this namespace's loopback

    def test_only_the_applications_switch_turns_safe_mode_off(self):
        if self.LAN not in subprocess.run(["ip", "-o", "addr", "show", "dev", "lo"], capture_output=True, text=True).stdout:
            subprocess.run(["ip", "addr", "add", f"{self.LAN}/32", "dev", "lo"], check=True)
        s = self.start()
        self.hand_over(s)
        s.click_text("iOS", "a", exact=True)
        port = wait_for("the proxy port", lambda: s.find('[data-test="proxy-port"]').text.strip())
        phone = ph.Phone(WIFI or "127.0.0.1", int(port), tempfile.mkdtemp(dir=self.home))
        phone.download_ca()

        def safe_mode_on():
            # On, the shop's tunnel passes through with the shop's own certificate.
            return phone.verifies("shop.example.test", origin.ca_file)

        s.find_text("Settings", "a", exact=True).click()
        s.find('[data-test="safe-mode-switch"]').click()
        wait_for("the proxy in safe mode", safe_mode_on, timeout=10)
        wait_for("the switch", lambda: safe_mode_switch(s) == "true")

        # Another host on the network has the proxy relay the control request to itself, or
        # opens a tunnel to the proxy's own port and sends it there.
        for host in ("127.0.0.1", "localhost", self.LAN):
            url = f"http://{host}:{port}/dta/{TOKEN}/safe-mode/off"
            for how in ([], ["--proxytunnel"]):
                subprocess.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "10", "--interface", self.LAN,
                                "-x", f"http://{self.LAN}:{port}", *how, url], capture_output=True)
                self.assertTrue(safe_mode_on(), f"{url} {how}")

        # A page on that host, opened in a WebKit browser.
        page = AttackPage(self.LAN, port)
        self.addCleanup(page.server_close)
        self.addCleanup(page.shutdown)
        browser = Driver(self.env, LOG)
        self.addCleanup(browser.stop)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": MINIBROWSER, "args": ["--automation"]}}}}
        sid = browser.call("POST", "/session", caps)["sessionId"]
        self.addCleanup(browser.call, "DELETE", f"/session/{sid}")
        browser.call("POST", f"/session/{sid}/url", {"url": page.url})
        wait_for("the page's tries", lambda: browser.call("GET", f"/session/{sid}/title") == "done", timeout=20)
        self.assertTrue(safe_mode_on(), "a web page switched safe mode off")
        self.assertEqual(safe_mode_switch(s), "true")
        s.screenshot("settings-after-the-attacks")

        # The user's own switch still does it.
        s.find('[data-test="safe-mode-switch"]').click()
        wait_for("the shop intercepted", lambda: phone.verifies("shop.example.test", phone.ca_file), timeout=10)
        wait_for("the switch", lambda: safe_mode_switch(s) == "false")
        s.screenshot("settings-safe-mode-off")
        # The report's footer shows the proxy's state.
        s.find_text("Home", "a", exact=True).click()
        s.click_text("iOS", "a", exact=True)
        s.click_text("Next →")
        s.click_text("Start Debugging")
        wait_for("the iOS report", lambda: s.path() == "/report/ios")
        self.assertEqual(safe_mode_dot(s), "off")


class AndroidRoad(E2E):
    shots = "3-android"
    APP_ID = "com.orvalis.e2e.shop"
    LOGCAT = ["-t", "1", "logcat", "-s", "GAv4", "FA", "FA-SVC", "GoogleTagManager"]

    def debug_the_app(self, s):
        """From home: the phone, the app, then its debugging, to the Android report."""
        s.click_text("Android", "a", exact=True)
        s.click_in_row("R58M30E2EQX", "Select")
        s.click_text("Next →")
        s.click_in_row(self.APP_ID, "Debug")
        s.click_text("Start Debugging")
        wait_for("the Android report", lambda: s.path() == "/report/android")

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
        self.debug_the_app(s)
        wait_for("the new reader", lambda: followers(feed) == 1)
        self.phone_logs(feed, "12-16 09:44:12.001  5123  5187 V GAv4    : Thread[GAThread,5,main]: Delivering hit: "
                        "v=1, t=event, ec=account, ea=logout, tid=UA-98765-4, cid=35009a79\n")
        tab(s, "ga3")
        s.wait_text("event → ['account', 'logout', '', ,0]")
        self.assertEqual(len(rows(s)), 3, "each hit once, the earlier ones kept")
        self.assertEqual(followers(feed), 1)
        s.screenshot("report-ua-after-restart")

        # The phone is unplugged: its log stream ends, and the footer and the report say so.
        s.find('[data-test="device-menu"]').click()
        s.click_text("Enable Stay On", "button")
        wait_for("stay-on", lambda: ["-t", "1", "shell", "svc", "power", "stayon", "true"] in self.adb_calls())
        for pid in follower_pids(feed):
            os.kill(pid, signal.SIGTERM)
        s.wait_text("Device gone: R58M30E2EQX no longer answers and its log has ended.")
        wait_for("the footer's word", lambda: "(gone)" in s.find('[data-test="footer-device"]').text)
        s.screenshot("report-device-gone")

        # The close button: stay-on is turned off while the bridge server still runs, the server is
        # stopped, and only then does the program end, with status 0.
        self.quit_and_check_end(s)
        self.assertEqual(self.adb_calls()[-2:], [["-t", "1", "shell", "svc", "power", "stayon", "false"], ["kill-server"]])

    def test_a_debug_app_that_cannot_be_set_is_said_in_the_report(self):
        folder = tempfile.mkdtemp(dir=self.home)
        self.adb_log = os.path.join(folder, "adb-calls.txt")
        open(self.adb_log, "w").close()
        s = self.start(ORVALIS_E2E_ADB_LOG=self.adb_log,
                       ORVALIS_E2E_ADB_FAIL="-t 1 shell setprop debug.firebase.analytics.app")
        self.hand_over(s)
        self.debug_the_app(s)
        s.wait_text(f"Could not set the debug app {self.APP_ID} on R58M30E2EQX: error: device offline.")
        self.assertNotIn("Waiting for hits", s.page_text())
        self.assertNotIn(self.LOGCAT, self.adb_calls(), "no device-log reader")
        s.screenshot("report-debug-app-failed")

    @staticmethod
    def phone_logs(feed, text):
        with open(feed, "a") as f:
            f.write(text)


class Quit(E2E):
    """Quitting with the proxy running, an intercepted tunnel and a websocket open, before and after the
    interrupts that stop the proxy: status 0 and a clean log (checked at the end of each test)."""
    shots = "5-quit"

    def quit_with_proxy(self, interrupts):
        s = self.start()
        self.hand_over(s)
        s.click_text("iOS", "a", exact=True)
        port = int(wait_for("the proxy port", lambda: s.find('[data-test="proxy-port"]').text.strip()))
        tunnel = open_tls_tunnel(port, "app-measurement.com")
        self.addCleanup(tunnel.close)
        upstream = WebSocketHolder()
        self.addCleanup(upstream.close)
        ws = upstream.open_through(port)
        self.addCleanup(ws.close)
        pid = self.program.pid()
        for n in range(interrupts):
            os.kill(pid, signal.SIGINT)
            if n == 0:
                wait_for("the proxy to stop listening", lambda: not can_connect(port))
            else:
                time.sleep(0.5)
        self.assertEqual(s.js("return document.visibilityState"), "visible", "the program goes on")

    def test_with_the_proxy_running(self):
        self.quit_with_proxy(0)

    def test_after_one_interrupt(self):
        self.quit_with_proxy(1)

    def test_after_two_interrupts(self):
        self.quit_with_proxy(2)


class BrokenCa(E2E):
    shots = "6-broken-ca"

    def test_a_ca_that_cannot_be_used_is_a_message_and_the_program_goes_on(self):
        s = self.start()
        ca = os.path.join(self.config_home, "orvalis", "ca")
        os.makedirs(ca)
        files = {"key.pem": "not a key\n", "cert.pem": "not a certificate\n"}
        for name, text in files.items():
            with open(os.path.join(ca, name), "w") as f:
                f.write(text)
        self.hand_over(s)
        s.click_text("iOS", "a", exact=True)
        s.wait_text(f"The proxy's CA in {ca} cannot be used: key.pem holds no private key in PEM form")
        time.sleep(1)  # the notice's entrance
        s.screenshot("message")
        for name, text in files.items():
            with open(os.path.join(ca, name)) as f:
                self.assertEqual(f.read(), text, "the user's files are left as they were")
        s.click_text("About", "a", exact=True)
        wait_for("the About page", lambda: s.path() == "/about")


class WebSocketHolder:
    """A websocket server on loopback that accepts each handshake and then holds the connection."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            try:
                head = read_head(conn)
            except (OSError, AssertionError):
                conn.close()  # the proxy let go of it (at its drain, or as the program quit)
                continue
            key = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", head).group(1)
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            self.held.append(conn)

    def open_through(self, proxy_port):
        """A websocket to this server through the proxy (absolute-form upgrade), left open."""
        sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
        key = base64.b64encode(os.urandom(16))
        sock.sendall(f"GET http://127.0.0.1:{self.port}/ HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n".encode()
                     + b"Sec-WebSocket-Key: " + key + b"\r\n\r\n")
        head = read_head(sock)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError(f"the websocket upgrade was answered {head!r}")
        return sock

    def close(self):
        self.server.close()
        for conn in self.held:
            conn.close()


def read_head(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1024)
        if not chunk:
            raise AssertionError(f"closed after {head!r}")
        head += chunk
    return head


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def open_tls_tunnel(port, host):
    """A CONNECT tunnel through the proxy with a TLS session inside, left open."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(f"CONNECT {host}:443 HTTP/1.1\r\nHost: {host}:443\r\n\r\n".encode())
    head = read_head(sock)
    if not head.startswith(b"HTTP/1.1 200"):
        raise AssertionError(f"CONNECT answered {head!r}")
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(sock, server_hostname=host)


def follower_pids(feed):
    """The adb stand-in's device-log streams that follow this feed."""
    wanted = ["tail", "-n", "+1", "-f", feed]
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().decode(errors="replace").split("\0")[:-1] == wanted:
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def followers(feed):
    """How many device-log streams of the adb stand-in follow this feed."""
    return len(follower_pids(feed))


def safe_mode_switch(s):
    """What the Settings page's safe-mode switch shows, "true" or "false"."""
    return s.js("return document.querySelector('[data-test=\"safe-mode-switch\"]').getAttribute('aria-checked')")


def safe_mode_dot(s):
    """The footer's safe-mode state, "on" or "off"."""
    return s.js("return document.querySelector('[data-test=\"safe-mode-dot\"]').dataset.state")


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
