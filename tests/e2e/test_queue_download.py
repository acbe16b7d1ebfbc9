"""The daemon joins a real uhub through the hub API and downloads a real ncdc's shared file queued
with POST queue/bundles/file; the queue's events and its bundle view follow the download, and the
copy equals its source."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from test_favorite_hubs import AUTH_PLUGIN, Uhub, wait_until
from test_uploads import Ncdc
from torvaned_harness import DaemonTestCase, api_request, free_port
from websocket_client import WebSocketClient

ADMIN = {"user": "admin", "password": "secret"}
NICK = "queuedaemon"
SIZE = 1500000


@unittest.skipIf(os.environ.get("TORVANED_THREAD_SANITIZER") == "1",
                 "a hub added to the daemon trips the known lock-order report")
@unittest.skipUnless(shutil.which("uhub") and os.path.exists(AUTH_PLUGIN) and shutil.which("ncdc")
                     and shutil.which("tmux") and shutil.which("rhash"), "uhub, ncdc, tmux or rhash is not installed")
class NcdcSourceCase(DaemonTestCase):
    """A uhub, a file for ncdc to share and a directory to download into; the tests start the daemon
    and ncdc."""

    def setUp(self):
        super().setUp()
        self.hub = Uhub("reserved", "reservedpass")
        self.addCleanup(self.hub.stop)
        self.files = tempfile.TemporaryDirectory(prefix="torvaned-queue-")
        self.addCleanup(self.files.cleanup)
        self.shared = self.files.name + "/shared/"
        self.downloads = self.files.name + "/downloads/"
        os.makedirs(self.shared)
        with open(self.shared + "wanted.bin", "wb") as source:
            source.write(bytes((i * 7 + 3) % 253 for i in range(SIZE)))

    def write_settings(self):
        # Passive: the daemon connects to ncdc, whatever address it would announce.
        self.config.add_core_settings(f'\t\t<Nick type="string">{NICK}</Nick>\r\n'
                                      '\t\t<IncomingConnections type="int">2</IncomingConnections>\r\n')

    def call(self, path, method="GET", body=None):
        return api_request(self.http_port, path, method, body, **ADMIN)

    def start_ncdc(self):
        ncdc = Ncdc()
        self.addCleanup(ncdc.stop)
        ncdc.command("/set active_ip 127.0.0.1")
        ncdc.command(f"/set active_port {free_port()}")
        ncdc.command("/set active true")
        ncdc.command("/set nick ncdcsource")
        # Sharing refreshes: a second refresh could put the file back unhashed for a while.
        ncdc.command(f"/share Shared {self.shared}")
        return ncdc

    def source_tth(self):
        rhash = subprocess.run(["rhash", "--tth", "--printf=%{tth}", self.shared + "wanted.bin"],
                               stdout=subprocess.PIPE, check=True)
        return rhash.stdout.decode().strip().upper()

    @staticmethod
    def ncdc_cid(ncdc):
        found = re.search(r"BINF \w{4} ID([A-Z2-7]{39})[^\n]*NIncdcsource", ncdc.log())
        return found.group(1) if found else None

    def start_joined(self):
        """The daemon and ncdc on the hub, ncdc done hashing; ncdc and its file's TTH."""
        self.http_port = free_port()
        self.config.configure(self.http_port)
        self.write_settings()
        daemon = self.start_daemon(configure=False)
        daemon.wait_running()

        ncdc = self.start_ncdc()
        # ncdc may write its list before hashing, with empty roots: only its log tells it is done.
        self.assertTrue(wait_until(lambda: "Completed hashing" in ncdc.log(), 180), ncdc.screen())
        tth = self.source_tth()
        ncdc.command(f"/open queuehub {self.hub.url()}")

        status, hub = self.call("hubs", "POST", {"hub_url": self.hub.url()})
        self.assertEqual(status, 200, hub)
        self.assertTrue(wait_until(lambda: "2 users" in ncdc.screen(), 30), ncdc.screen())
        self.assertTrue(wait_until(lambda: self.ncdc_cid(ncdc), 30), ncdc.log()[-2000:])
        return ncdc, tth

    def open_socket(self, requests):
        """A socket of a new admin session that made the requests (path, method, data), in order;
        the socket and the events that came before the last answer."""
        status, session = api_request(self.http_port, "sessions/authorize", "POST",
                                      {"username": "admin", "password": "secret"})
        self.assertEqual(status, 200, session)
        socket = WebSocketClient(self.http_port)
        self.addCleanup(socket.close)
        requests = [("sessions/socket", "POST", {"auth_token": session["auth_token"]})] + requests
        for number, (path, method, data) in enumerate(requests, 1):
            request = {"path": path, "method": method, "callback_id": number}
            if data is not None:
                request["data"] = data
            socket.send_text(json.dumps(request))
        answered = set()
        events = []
        while len(answered) < len(requests):
            message = socket.read_json()
            self.assertIsNotNone(message)
            if "callback_id" in message:
                self.assertLess(message["code"], 300, message)
                answered.add(message["callback_id"])
            else:
                events.append(message)
        return socket, events

    def assert_downloaded(self, ncdc, details):
        # Generous: on a loaded machine a refused first connection waits out a minute's back-off.
        copy = self.downloads + "wanted.bin"
        self.assertTrue(wait_until(lambda: os.path.exists(copy) and os.path.getsize(copy) == SIZE, 240),
                        str(details()) + ncdc.log()[-3000:])
        with open(copy, "rb") as received, open(self.shared + "wanted.bin", "rb") as source:
            self.assertEqual(received.read(), source.read())


class QueueDownload(NcdcSourceCase):
    def test_a_bundle_queued_through_the_api_is_downloaded_from_ncdc(self):
        ncdc, tth = self.start_joined()
        # Subscribed before the bundle comes.
        socket, events = self.open_socket([
            ("queue/listeners/queue_bundle_added", "POST", None),
            ("queue/listeners/queue_bundle_status", "POST", None),
            ("queue/queue_bundle_view/settings", "POST", {"range_start": 0, "max_count": 10, "sort_property": "name"})])

        status, added = self.call("queue/bundles/file", "POST", {
            "target_directory": self.downloads, "target_name": "wanted.bin", "size": SIZE, "tth": tth,
            "user": {"cid": self.ncdc_cid(ncdc), "hub_url": self.hub.url()}})
        self.assertEqual(status, 200, added)

        self.assert_downloaded(ncdc, lambda: self.call("queue/bundles/" + str(added["id"])))

        while not any(event.get("event") == "queue_bundle_status"
                      and event["data"]["status"]["id"] in ("completed", "shared") for event in events):
            message = socket.read_json()
            self.assertIsNotNone(message, [event.get("event") for event in events])
            events.append(message)
        names = [event.get("event") for event in events]
        self.assertIn("queue_bundle_added", names)
        self.assertIn("queue_bundle_view_updated", names)
        viewed = [event for event in events if event.get("event") == "queue_bundle_view_updated"
                  and event["data"].get("items")]
        self.assertTrue(any(item.get("id") == added["id"] for event in viewed for item in event["data"]["items"]),
                        viewed)


if __name__ == "__main__":
    unittest.main()
