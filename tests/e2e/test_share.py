"""The share across runs: roots written in the settings file are refreshed at the first start, cached at
stop, and loaded from the cache at the next start."""

import glob
import os
import signal
import tempfile
import unittest

from torvaned_harness import DaemonTestCase, api_request, free_port


class ShareAcrossRuns(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.files = tempfile.TemporaryDirectory(prefix="torvaned-share-")
        self.addCleanup(self.files.cleanup)
        self.root = self.files.name + "/"
        os.makedirs(self.root + "Music")
        for name in ("Music/a.bin", "Music/b.bin", "top.bin"):
            with open(self.root + name, "wb") as target:
                target.write(name.encode() * 500)

    def add_root_to_settings(self):
        share = f'\t<Share Token="0" Name="Default">\r\n\t\t<Directory Virtual="Stuff">{self.root}</Directory>\r\n\t</Share>\r\n'
        self.config.add_core_settings(elements=share)

    def run_once(self, configure):
        if configure:
            self.http_port = free_port()
            self.config.configure(self.http_port)
            self.add_root_to_settings()
        daemon = self.start_daemon(configure=False)
        daemon.wait_running()
        self.assertEqual(daemon.wait_and_stop(signal.SIGINT), 0)
        return daemon.stdout.text.split("\n")

    def test_refreshed_at_the_first_start_and_loaded_from_the_cache_at_the_next(self):
        first = self.run_once(configure=True)
        self.assertIn("Loading Shared files", first)
        self.assertIn("Loading Refreshing share", first)
        self.assertIn("Saving the share cache", first)
        caches = glob.glob(self.config.file("ShareCache/ShareCache_*.xml"))
        self.assertEqual(len(caches), 1, first)
        # A root whose path holds a '_' of its own has its id after the name.
        name = os.path.basename(caches[0])
        self.assertTrue(name.startswith("ShareCache_" + self.root.replace("/", "_")), name)
        self.assertEqual("_" in self.root, name != "ShareCache_" + self.root.replace("/", "_") + ".xml", name)
        with open(caches[0]) as cache:
            self.assertIn(f'<Share Version="3" Path="{self.root}"', cache.read())

        second = self.run_once(configure=False)
        self.assertIn("Loading Shared files", second)
        self.assertNotIn("Loading Refreshing share", second)

    def test_a_root_added_through_the_api_is_kept_by_a_killed_run(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        status, root = api_request(self.http_port, "share_roots", "POST", {"path": self.root + "Music/"},
                                   user="admin", password="secret")
        self.assertEqual(status, 200, root)
        daemon.signal(signal.SIGKILL)
        daemon.wait()

        again = self.start_daemon(configure=False)
        again.wait_running()
        status, roots = api_request(self.http_port, "share_roots", user="admin", password="secret")
        self.assertEqual(status, 200, roots)
        self.assertEqual([r["path"] for r in roots], [self.root + "Music/"])
        self.assertEqual(again.wait_and_stop(signal.SIGINT), 0)


if __name__ == "__main__":
    unittest.main()
