"""The daemon reads its download queue at start-up, puts unreadable bundle files aside and counts the
queued files in what it tells the hub."""

import glob
import os
import re
import shutil
import signal
import unittest

from test_favorite_hubs import AUTH_PLUGIN, Uhub, wait_until
from torvaned_harness import DaemonTestCase, free_port

TTHS = ["LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ", "UDRJ6EGCH3CGWIGU3V4DTMYEE6YAXDNF7QFVN7A",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"]


def bundle(token, target, files, version="2"):
    downloads = "".join(f'\t<Download Target="{target}{name}" Size="1000000" Added="1700000000" TTH="{tth}" '
                        'Priority="3"/>\r\n' for name, tth in files)
    return ('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\r\n'
            f'<Bundle Version="{version}" Target="{target}" Token="{token}" Added="1700000000" Date="0">\r\n'
            f"{downloads}</Bundle>\r\n")


# The daemon connects the favourite hub while the registry announces it, which trips the known
# lock-order report of the ThreadSanitizer tree's daemon.
@unittest.skipIf(os.environ.get("TORVANED_THREAD_SANITIZER") == "1",
                 "a hub added to the daemon trips the known lock-order report")
@unittest.skipUnless(shutil.which("uhub") and os.path.exists(AUTH_PLUGIN), "uhub is not installed")
class DownloadQueue(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.hub = Uhub("queuenick", "queuepass")
        self.addCleanup(self.hub.stop)

    def write(self, name, text):
        path = self.config.file(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)

    def test_bundle_files_are_loaded_or_put_aside_and_the_queued_files_are_announced(self):
        downloads = self.config.file("dl/")
        good = bundle(11, downloads + "Good/", [("a.bin", TTHS[0]), ("b.bin", TTHS[1])])
        truncated = bundle(12, downloads + "Cut/", [("c.bin", TTHS[2])])
        self.write("Bundles/Bundle11.xml", good)
        self.write("Bundles/Bundle12.xml", truncated[:len(truncated) // 2 + 40])
        self.write("Bundles/Bundle13.xml", bundle(13, downloads + "New/", [("d.bin", TTHS[2])], version="3"))
        self.write("Bundles/Bundle14.xml.tmp", "an unfinished save")

        self.http_port = free_port()
        self.config.configure(self.http_port)
        self.write("Favorites.xml", '<?xml version="1.0" encoding="utf-8" standalone="yes"?>\r\n<Favorites><Hubs>'
                   f'<Hub Name="Queue" Connect="1" Password="queuepass" Server="{self.hub.url()}" '
                   'Nick="queuenick"/></Hubs></Favorites>')
        daemon = self.start_daemon(["--cdm-hub"], configure=False)
        daemon.wait_running()
        self.assertIn("Loading Download queue", daemon.stdout.text)

        def own_info():
            return re.findall(r"\[Outgoing\]\[[^\]]*\]\tBINF [^\n]*", daemon.stdout.text)

        self.assertTrue(wait_until(lambda: any(" SF" in line for line in own_info())), daemon.stdout.text)
        share_counts = [re.search(r" SF(\d+)", line).group(1) for line in own_info() if " SF" in line]
        self.assertEqual(share_counts[-1], "2")
        self.assertEqual(daemon.wait_and_stop(signal.SIGINT), 0)

        bundles = sorted(os.path.basename(path) for path in glob.glob(self.config.file("Bundles/*")))
        self.assertIn("Bundle11.xml", bundles)
        self.assertIn("Bundle14.xml.tmp", bundles)
        for name in ("Bundle12.xml", "Bundle13.xml"):
            self.assertNotIn(name, bundles)
            self.assertTrue(any(entry.startswith(name + ".CORRUPTED_") for entry in bundles), bundles)
        with open(self.config.file("Bundles/Bundle11.xml")) as saved:
            self.assertIn('Token="11"', saved.read())


if __name__ == "__main__":
    unittest.main()
