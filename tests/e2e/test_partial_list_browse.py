"""A second daemon's list browsed as a partial list through the API of the first, both on a real
uhub: the root and a subdirectory come as partial lists with "filelist_updated" following, a directory
download queues the subdirectory's files from its own partial list, and a queued file without a
source gets the second daemon as one through a queue match."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from test_favorite_hubs import AUTH_PLUGIN, Uhub, wait_until
from torvaned_harness import ConfigDirectory, Daemon, DaemonTestCase, api_request, free_port
from websocket_client import WebSocketClient

ADMIN = {"user": "admin", "password": "secret"}
SOURCES = {"movie.bin": 300000, "Album/one.bin": 70000, "Album/two.bin": 123457}


@unittest.skipIf(os.environ.get("TORVANED_THREAD_SANITIZER") == "1",
                 "a hub added to the daemon trips the known lock-order report")
@unittest.skipUnless(shutil.which("uhub") and os.path.exists(AUTH_PLUGIN) and shutil.which("rhash"),
                     "uhub or rhash is not installed")
class PartialListBrowse(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.hub = Uhub("reserved", "reservedpass")
        self.addCleanup(self.hub.stop)
        self.files = tempfile.TemporaryDirectory(prefix="torvaned-partial-")
        self.addCleanup(self.files.cleanup)
        self.shared = self.files.name + "/shared/"
        self.downloads = self.files.name + "/downloads/"
        for name, size in SOURCES.items():
            os.makedirs(os.path.dirname(self.shared + name), exist_ok=True)
            with open(self.shared + name, "wb") as target:
                target.write(bytes((i * 29 + len(name)) % 249 for i in range(size)))

    def start_server(self):
        """The sharing daemon, active on a port of its own (set by hand: detection on a loopback finds no
        public address and turns passive); its HTTP port."""
        config = ConfigDirectory()
        self.addCleanup(config.cleanup)
        port = free_port()
        config.configure(port)
        share = (f'\t<Share Token="0" Name="Default">\r\n\t\t<Directory Virtual="Share">{self.shared}</Directory>\r\n'
                 "\t</Share>\r\n")
        config.add_core_settings('\t\t<Nick type="string">listserver</Nick>\r\n'
                                 '\t\t<AutoDetectIncomingConnection type="bool">0</AutoDetectIncomingConnection>\r\n'
                                 '\t\t<IncomingConnections type="int">0</IncomingConnections>\r\n'
                                 f'\t\t<InPort type="int">{free_port()}</InPort>\r\n', share)
        daemon = Daemon(config)
        self.addCleanup(daemon.stop)
        daemon.wait_running()
        return port

    def start_browser(self):
        self.http_port = free_port()
        self.config.configure(self.http_port)
        # Passive: the server connects to it on its requests.
        self.config.add_core_settings('\t\t<Nick type="string">listbrowser</Nick>\r\n'
                                      '\t\t<AutoDetectIncomingConnection type="bool">0</AutoDetectIncomingConnection>\r\n'
                                      '\t\t<IncomingConnections type="int">2</IncomingConnections>\r\n')
        self.start_daemon(configure=False).wait_running()

    def call(self, path, method="GET", body=None, port=None):
        return api_request(port or self.http_port, path, method, body, **ADMIN)

    def server_cid(self, port):
        status, own = self.call("filelists/self", "POST", {}, port)
        self.assertEqual(status, 200, own)
        self.call(f"filelists/{own['id']}", "DELETE", None, port)
        return own["id"]

    def open_socket(self):
        status, session = api_request(self.http_port, "sessions/authorize", "POST",
                                      {"username": "admin", "password": "secret"})
        self.assertEqual(status, 200, session)
        socket = WebSocketClient(self.http_port)
        self.addCleanup(socket.close)
        socket.send_text(json.dumps({"path": "sessions/socket", "method": "POST", "callback_id": 1,
                                     "data": {"auth_token": session["auth_token"]}}))
        socket.send_text(json.dumps({"path": "filelists/listeners/filelist_updated", "method": "POST",
                                     "callback_id": 2}))
        answered = 0
        while answered < 2:
            message = socket.read_json()
            self.assertIsNotNone(message)
            if "callback_id" in message:
                self.assertLess(message["code"], 300, message)
                answered += 1
        return socket

    def wait_location(self, socket, path):
        while True:
            message = socket.read_json()
            self.assertIsNotNone(message, path)
            location = (message.get("data") or {}).get("location") or {}
            if message.get("event") == "filelist_updated" and location.get("path") == path \
                    and location.get("complete"):
                return message

    def item_names(self, cid):
        status, items = self.call(f"filelists/{cid}/items/0/10")
        self.assertEqual(status, 200, items)
        return [item["name"] for item in items["items"]], items

    def wait_answer(self, path, accepted):
        """The answer of GET path once accepted; asserts that it came within a minute."""
        answers = []
        self.assertTrue(wait_until(lambda: answers.append(self.call(path)) or accepted(answers[-1][1]), 60),
                        answers[-1:])
        return answers[-1][1]

    @staticmethod
    def tth_of(path):
        rhash = subprocess.run(["rhash", "--tth", "--printf=%{tth}", path], stdout=subprocess.PIPE, check=True)
        return rhash.stdout.decode().strip().upper()

    def tth(self, name):
        return self.tth_of(self.shared + name)

    def test_a_second_daemons_partial_list_is_browsed_its_directory_queued_and_a_file_matched(self):
        server_port = self.start_server()
        cid = self.server_cid(server_port)
        self.start_browser()
        for port in (server_port, self.http_port):
            status, hub = self.call("hubs", "POST", {"hub_url": self.hub.url()}, port)
            self.assertEqual(status, 200, hub)
        user = {"cid": cid, "hub_url": self.hub.url()}
        online = f"hubs/{hub['id']}/users/{cid}"
        self.assertTrue(wait_until(lambda: self.call(online)[0] == 200, 60), self.call(online))
        self.assertNotIn("passive", self.call(online)[1]["flags"])

        socket = self.open_socket()
        status, listing = self.call("filelists", "POST", {"user": user, "directory": "/"})
        self.assertEqual(status, 200, listing)
        self.assertEqual(listing["partial_list"], True)
        self.wait_location(socket, "/")
        self.assertEqual(self.item_names(cid)[0], ["Share"])

        # The subdirectory's content comes with a partial list of its own; the server lists its files
        # once hashed, so the directory is reloaded until all are there.
        deadline = time.monotonic() + 120
        while True:
            status, _ = self.call(f"filelists/{cid}/directory", "POST", {"list_path": "/Share/", "reload": True})
            self.assertEqual(status, 204)
            self.wait_location(socket, "/Share/")
            names, items = self.item_names(cid)
            if names == ["Album", "movie.bin"] or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(names, ["Album", "movie.bin"], items)
        self.assertEqual(items["items"][1]["tth"], self.tth("movie.bin"))

        # The directory download fetches the subdirectory's own partial list and queues its files.
        status, download = self.call("filelists/directory_downloads", "POST", {
            "user": user, "list_path": "/Share/Album/", "target_directory": self.downloads})
        self.assertEqual(status, 200, download)
        processed = self.wait_answer(f"filelists/directory_downloads/{download['id']}",
                                     lambda answer: answer.get("state") == "queued")
        self.assertEqual(processed["queue_info"]["files_queued"], 2, processed)
        status, album = self.call(f"queue/bundles/{processed['queue_info']['bundle']['id']}")
        self.assertEqual(status, 200, album)
        self.assertEqual(album["target"], self.downloads + "Album/")
        self.assertEqual(album["size"], SOURCES["Album/one.bin"] + SOURCES["Album/two.bin"])

        # The bytes come from the server and match what it shares.
        self.wait_answer(f"queue/bundles/{album['id']}", lambda answer: answer["status"]["completed"])
        for name in ("one.bin", "two.bin"):
            self.assertEqual(self.tth_of(self.downloads + "Album/" + name), self.tth("Album/" + name), name)

        # A file queued without a source gets the server as one through the match.
        status, bundle = self.call("queue/bundles/file", "POST", {
            "target_directory": self.downloads + "matched/", "target_name": "movie.bin",
            "size": SOURCES["movie.bin"], "tth": self.tth("movie.bin")})
        self.assertEqual(status, 200, bundle)
        self.assertEqual(self.call(f"queue/bundles/{bundle['id']}")[1]["sources"]["total"], 0)
        status, _ = self.call("filelists/match_queue", "POST", {"user": user, "directory": "/"})
        self.assertEqual(status, 204)
        # The new source may have delivered the file, and left the finished bundle, before we look.
        matched = self.wait_answer(f"queue/bundles/{bundle['id']}",
                                   lambda answer: answer["sources"]["total"] == 1 or answer["status"]["completed"])
        if matched["status"]["completed"]:
            self.assertEqual(self.tth_of(self.downloads + "matched/movie.bin"), self.tth("movie.bin"))


if __name__ == "__main__":
    unittest.main()
