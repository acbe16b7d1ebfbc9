"""A shared file fetched at "/view/<TTH>" from the running daemon, by header session and by a
session token in the query, with its caching and byte ranges; and the hash and filesystem sections
of the same daemon."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from torvaned_harness import TIMEOUT, DaemonTestCase, api_request, free_port

LOGIN = {"username": "admin", "password": "secret"}


def fetch(port, target, headers=None):
    """One plain GET below the daemon's root; (status, reason, headers, body)."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
            return answer.status, answer.reason, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.reason, error.headers, error.read()


@unittest.skipUnless(shutil.which("rhash"), "rhash is not installed")
class SharedFileViews(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.files = tempfile.TemporaryDirectory(prefix="torvaned-views-")
        self.addCleanup(self.files.cleanup)
        self.root = self.files.name + "/"
        self.content = os.urandom(300000)
        with open(self.root + "clip.mp4", "wb") as target:
            target.write(self.content)
        rhash = subprocess.run(["rhash", "--tth", "--printf=%{tth}", self.root + "clip.mp4"],
                               capture_output=True, check=True)
        self.tth = rhash.stdout.decode().strip().upper()

        self.http_port = free_port()
        self.config.configure(self.http_port)
        share = f'\t<Share Token="0" Name="Default">\r\n\t\t<Directory Virtual="Clips">{self.root}</Directory>\r\n\t</Share>\r\n'
        self.config.add_core_settings(elements=share)
        self.daemon = self.start_daemon(configure=False)
        self.daemon.wait_running()

        status, session = api_request(self.http_port, "sessions/authorize", "POST", LOGIN)
        self.assertEqual(status, 200)
        self.token = session["auth_token"]
        self.bearer = {"Authorization": "Bearer " + self.token}

    def view(self, query="", headers=None, tth=None):
        return fetch(self.http_port, f"/view/{tth or self.tth}{query}", headers)

    def wait_until_viewable(self):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if self.view(headers=self.bearer)[0] == 200:
                return
            time.sleep(0.1)
        self.fail("the shared file never became viewable")

    def test_a_shared_file_is_served_whole_and_in_ranges(self):
        self.wait_until_viewable()

        status, _, headers, body = self.view("?auth_token=" + self.token)
        self.assertEqual(status, 200)
        self.assertEqual(body, self.content)
        self.assertEqual(headers["Cache-Control"], "max-age=86400")
        self.assertEqual(headers["Content-Type"], "video/mp4")

        status, _, _, body = self.view(headers=self.bearer)
        self.assertEqual((status, body), (200, self.content))

        status, _, headers, body = self.view(headers=dict(self.bearer, Range="bytes=1000-1999"))
        self.assertEqual(status, 206)
        self.assertEqual(body, self.content[1000:2000])
        self.assertEqual(headers["Content-Range"], f"bytes 1000-1999/{len(self.content)}")

        unknown = "A" * 39
        status, reason, _, _ = self.view(headers=self.bearer, tth=unknown)
        self.assertEqual((status, reason), (404, f"No viewed file matching the TTH {unknown} was found"))

    def test_a_file_shared_twice_is_served_from_the_copy_that_is_left(self):
        self.wait_until_viewable()
        other = tempfile.TemporaryDirectory(prefix="torvaned-copies-")
        self.addCleanup(other.cleanup)
        copies = other.name + "/"
        shutil.copyfile(self.root + "clip.mp4", copies + "clip.mp4")
        status, _ = api_request(self.http_port, "share_roots", "POST", {"path": copies, "virtual_name": "Copies"},
                                token="Bearer " + self.token)
        self.assertEqual(status, 200)
        deadline = time.monotonic() + TIMEOUT
        paths = []
        while len(paths) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
            status, paths = api_request(self.http_port, "share/find_dupe_paths", "POST", {"tth": self.tth},
                                        token="Bearer " + self.token)
        self.assertEqual(sorted(paths), sorted([self.root + "clip.mp4", copies + "clip.mp4"]))

        # Whichever copy goes, until a refresh the share still names it.
        for gone in paths:
            os.rename(gone, gone + ".moved")
            status, reason, _, body = self.view(headers=self.bearer)
            self.assertEqual((status, reason), (200, "OK"), gone)
            self.assertEqual(body, self.content)
            os.rename(gone + ".moved", gone)

    def test_an_ended_or_unknown_token_is_not_authorized(self):
        self.wait_until_viewable()
        self.assertEqual(self.view("?auth_token=nosuchtoken")[:2], (401, "Not authorized"))
        self.assertEqual(self.view()[:2], (401, "Not authorized"))

        self.assertEqual(api_request(self.http_port, "sessions/self", "DELETE", token="Bearer " + self.token)[0], 204)
        self.assertEqual(self.view("?auth_token=" + self.token)[:2], (401, "Not authorized"))

    def test_hash_and_filesystem_sections(self):
        self.wait_until_viewable()
        token = "Bearer " + self.token
        status, stats = api_request(self.http_port, "hash/stats", token=token)
        self.assertEqual(status, 200)
        self.assertEqual(stats["hash_files_left"], 0)

        status, items = api_request(self.http_port, "filesystem/list_items", "POST", {"path": self.root}, token=token)
        self.assertEqual(status, 200)
        self.assertEqual([(item["name"], item["size"]) for item in items], [("clip.mp4", len(self.content))])
        self.assertEqual(items[0]["type"]["content_type"], "video")

        status, disks = api_request(self.http_port, "filesystem/disk_info", "POST", {"paths": [self.root]}, token=token)
        self.assertEqual(status, 200)
        self.assertGreater(disks[0]["total_space"], 0)


if __name__ == "__main__":
    unittest.main()
