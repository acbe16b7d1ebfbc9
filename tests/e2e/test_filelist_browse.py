"""The daemon's own file list browsed through the API: opened with POST filelists/self, its directories
changed over the WebSocket with "filelist_updated" following, its items read over HTTP, and its live view
"filelist_view" sorted and windowed."""

import json
import os
import tempfile
import time
import unittest

from torvaned_harness import DaemonTestCase, api_request, free_port
from websocket_client import WebSocketClient

ADMIN = {"user": "admin", "password": "secret"}


class FilelistBrowse(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.files = tempfile.TemporaryDirectory(prefix="torvaned-filelist-")
        self.addCleanup(self.files.cleanup)
        self.root = self.files.name + "/"
        os.makedirs(self.root + "Music")
        for name in ("Music/a.bin", "Music/b.bin", "top.bin"):
            with open(self.root + name, "wb") as target:
                target.write(name.encode() * 500)
        self.http_port = free_port()
        self.config.configure(self.http_port)
        share = f'\t<Share Token="0" Name="Default">\r\n\t\t<Directory Virtual="Stuff">{self.root}</Directory>\r\n\t</Share>\r\n'
        self.config.add_core_settings(elements=share)

    def call(self, path, method="GET", body=None):
        return api_request(self.http_port, path, method, body, **ADMIN)

    def open_socket(self):
        status, session = api_request(self.http_port, "sessions/authorize", "POST",
                                      {"username": "admin", "password": "secret"})
        self.assertEqual(status, 200, session)
        socket = WebSocketClient(self.http_port)
        self.addCleanup(socket.close)
        self.callback = 0
        self.events = []
        self.ask(socket, "sessions/socket", "POST", {"auth_token": session["auth_token"]})
        return socket

    def ask(self, socket, path, method="GET", data=None):
        self.callback += 1
        request = {"path": path, "method": method, "callback_id": self.callback}
        if data is not None:
            request["data"] = data
        socket.send_text(json.dumps(request))
        while True:
            message = socket.read_json()
            self.assertIsNotNone(message, path)
            if message.get("callback_id") == self.callback:
                self.assertLess(message["code"], 300, message)
                return message
            self.events.append(message)

    def wait_event(self, socket, accepted):
        for index, event in enumerate(self.events):
            if accepted(event):
                return self.events.pop(index)
        while True:
            message = socket.read_json()
            self.assertIsNotNone(message, [event.get("event") for event in self.events])
            if accepted(message):
                return message
            self.events.append(message)

    def located(self, path):
        return lambda event: (event.get("event") == "filelist_updated"
                              and (event["data"].get("location") or {}).get("path") == path)

    def test_the_own_list_is_browsed_over_http_and_websocket(self):
        daemon = self.start_daemon(configure=False)
        daemon.wait_running()
        socket = self.open_socket()
        self.ask(socket, "filelists/listeners/filelist_updated", "POST")

        status, own = self.call("filelists/self", "POST", {})
        self.assertEqual(status, 200, own)
        cid = own["id"]
        self.wait_event(socket, self.located("/"))

        # The share's files come into the list once hashed: reload the directory until all are there.
        deadline = time.monotonic() + 60
        while True:
            # Events of an earlier round's reload would stand for this one.
            self.events.clear()
            self.ask(socket, f"filelists/{cid}/directory", "POST", {"list_path": "/Stuff/", "reload": True})
            updated = self.wait_event(socket, self.located("/Stuff/"))
            status, items = self.call(f"filelists/{cid}/items/0/10")
            # The location can be announced before its reload has finished.
            if status == 503 and time.monotonic() < deadline:
                time.sleep(0.2)
                continue
            self.assertEqual(status, 200, items)
            names = [item["name"] for item in items["items"]]
            if names == ["Music", "top.bin"] or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(names, ["Music", "top.bin"], items)
        self.assertEqual(items["list_path"], "/Stuff/")
        self.assertEqual(updated["id"], cid)
        self.assertEqual(updated["data"]["location"]["type"]["directories"], 1)
        top = items["items"][1]
        self.assertEqual(top["path"], "/Stuff/top.bin")
        self.assertEqual(top["size"], 500 * len("top.bin"))
        self.assertEqual(top["dupe"]["id"], "share_full")
        self.assertEqual(top["dupe"]["paths"], [self.root + "top.bin"])
        status, by_id = self.call(f"filelists/{cid}/items/{items['items'][0]['id']}")
        self.assertEqual(status, 200, by_id)
        self.assertEqual(by_id["path"], "/Stuff/Music/")

        # The view: sorted by name descending, files first; a new directory starts its window over.
        self.ask(socket, f"filelists/{cid}/filelist_view/settings", "POST",
                 {"range_start": 0, "max_count": 1, "sort_property": "name", "sort_ascending": False})
        view = self.wait_event(socket, lambda e: e.get("event") == "filelist_view_updated"
                               and e["data"].get("items"))
        self.assertEqual(view["data"]["total_items"], 2)
        self.assertEqual([item["properties"]["name"] for item in view["data"]["items"]], ["top.bin"])

        self.ask(socket, f"filelists/{cid}/directory", "POST", {"list_path": "/Stuff/Music/"})
        self.wait_event(socket, self.located("/Stuff/Music/"))
        view = self.wait_event(socket, lambda e: e.get("event") == "filelist_view_updated"
                               and "total_items" in e["data"])
        self.assertEqual(view["data"]["range_start"], 0)
        self.assertEqual([item["properties"]["name"] for item in view["data"]["items"]], ["b.bin"])

        status, _ = self.call(f"filelists/{cid}", "DELETE")
        self.assertEqual(status, 204)
        status, _ = self.call(f"filelists/{cid}")
        self.assertEqual(status, 404)


if __name__ == "__main__":
    unittest.main()
