"""A root added through the share API is refreshed, hashed and announced on a real uhub, and a real
ncdc finds its file there by name and by TTH."""

import os
import shutil
import subprocess
import tempfile
import unittest

from test_favorite_hubs import AUTH_PLUGIN, Uhub, wait_until
from test_uploads import Ncdc
from torvaned_harness import DaemonTestCase, api_request, free_port

ADMIN = {"user": "admin", "password": "secret"}
NICK = "sharedaemon"
PASSWORD = "sharepass"
FILE_NAME = "findablezebra.bin"


@unittest.skipIf(os.environ.get("TORVANED_THREAD_SANITIZER") == "1",
                 "a hub added to the daemon trips the known lock-order report")
@unittest.skipUnless(shutil.which("uhub") and os.path.exists(AUTH_PLUGIN) and shutil.which("ncdc")
                     and shutil.which("tmux") and shutil.which("rhash"), "uhub, ncdc, tmux or rhash is not installed")
class ShareApi(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.hub = Uhub(NICK, PASSWORD)
        self.addCleanup(self.hub.stop)
        self.files = tempfile.TemporaryDirectory(prefix="torvaned-share-api-")
        self.addCleanup(self.files.cleanup)
        self.root = self.files.name + "/Library/"
        os.makedirs(self.root + "Animals")
        with open(self.root + "Animals/" + FILE_NAME, "wb") as target:
            target.write(bytes((i * 13 + 5) % 241 for i in range(300000)))

    def write_settings(self):
        self.config.add_core_settings('\t\t<IncomingConnections type="int">2</IncomingConnections>\r\n')
        with open(self.config.file("Favorites.xml"), "w") as favorites:
            favorites.write('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\r\n<Favorites><Hubs>'
                            f'<Hub Name="Share" Connect="1" Password="{PASSWORD}" Server="{self.hub.url()}" '
                            f'Nick="{NICK}"/></Hubs></Favorites>')

    def call(self, path, method="GET", body=None):
        return api_request(self.http_port, path, method, body, **ADMIN)

    def tth(self):
        rhash = subprocess.run(["rhash", "--tth", "--printf=%{tth}", self.root + "Animals/" + FILE_NAME],
                               stdout=subprocess.PIPE, check=True)
        return rhash.stdout.decode().strip().upper()

    def test_ncdc_finds_a_file_of_a_root_added_through_the_api(self):
        self.http_port = free_port()
        self.config.configure(self.http_port)
        self.write_settings()
        daemon = self.start_daemon(configure=False)
        daemon.wait_running()

        status, root = self.call("share_roots", "POST", {"path": self.root, "virtual_name": "Library"})
        self.assertEqual(status, 200, root)
        self.assertEqual(root["virtual_name"], "Library")
        self.assertTrue(wait_until(lambda: self.call("share/stats")[0] == 200
                                   and self.call("share/stats")[1]["total_file_count"] == 1, 60),
                        self.call("share_roots"))
        status, roots = self.call("share_roots/" + root["id"])
        self.assertEqual(status, 200, roots)

        ncdc = Ncdc()
        self.addCleanup(ncdc.stop)
        ncdc.command("/set active_ip 127.0.0.1")
        ncdc.command(f"/set active_port {free_port()}")
        ncdc.command("/set active true")
        ncdc.command("/set nick ncdcseeker")
        ncdc.command(f"/open sharehub {self.hub.url()}")
        self.assertTrue(wait_until(lambda: "2 users" in ncdc.screen(), 30), ncdc.screen())
        # The INF we announce counts the file once the share holds it.
        self.assertTrue(wait_until(lambda: "SF1" in ncdc.log(), 60), ncdc.log()[-2000:])

        ncdc.command("/search zebra")
        self.assertTrue(wait_until(lambda: FILE_NAME in ncdc.screen(), 60), ncdc.screen() + ncdc.log()[-3000:])
        ncdc.command("/close")
        ncdc.command("/search -tth " + self.tth())
        self.assertTrue(wait_until(lambda: FILE_NAME in ncdc.screen(), 60), ncdc.screen() + ncdc.log()[-3000:])


if __name__ == "__main__":
    unittest.main()
