"""The daemon serves a real ncdc through a real uhub: ncdc browses our file list and downloads our
shared directory, and every copy equals its source."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from test_favorite_hubs import AUTH_PLUGIN, Uhub, wait_until
from torvaned_harness import DaemonTestCase, free_port

NICK = "uploader"
PASSWORD = "uploadpass"


class Ncdc:
    """ncdc in a tmux server of its own, typed to as a user would, its wire lines in stderr.log."""

    def __init__(self):
        self.directory = tempfile.TemporaryDirectory(prefix="ncdc-e2e-", ignore_cleanup_errors=True)
        self.path = self.directory.name + "/"
        self.name = "ncdc" + os.path.basename(self.directory.name).replace("-", "")
        self._tmux("new-session", "-d", "-s", self.name, "-x", "250", "-y", "50", f"exec ncdc -c {self.path}")
        if not wait_until(lambda: "ncdc" in self.screen(), 20):
            raise AssertionError("ncdc did not start: " + self.screen())
        self.command("/set log_debug true")

    def _tmux(self, *arguments):
        return subprocess.run(["tmux", "-L", self.name, "-f", "/dev/null", *arguments],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False).stdout.decode(errors="replace")

    def type(self, text):
        self._tmux("send-keys", "-t", self.name, "-l", text)

    def command(self, line):
        self.type(line)
        self._tmux("send-keys", "-t", self.name, "Enter")

    def screen(self):
        return self._tmux("capture-pane", "-p", "-t", self.name)

    def log(self):
        try:
            with open(self.path + "stderr.log", errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def stop(self):
        self._tmux("kill-server")
        # ncdc writes its session files while it goes.
        wait_until(lambda: subprocess.run(["tmux", "-L", self.name, "has-session"], stderr=subprocess.DEVNULL,
                                          check=False).returncode != 0, 5)
        time.sleep(0.5)
        self.directory.cleanup()


@unittest.skipIf(os.environ.get("TORVANED_THREAD_SANITIZER") == "1",
                 "a hub added to the daemon trips the known lock-order report")
@unittest.skipUnless(shutil.which("uhub") and os.path.exists(AUTH_PLUGIN) and shutil.which("ncdc")
                     and shutil.which("tmux"), "uhub, ncdc or tmux is not installed")
class Uploads(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.hub = Uhub(NICK, PASSWORD)
        self.addCleanup(self.hub.stop)
        self.files = tempfile.TemporaryDirectory(prefix="torvaned-uploads-")
        self.addCleanup(self.files.cleanup)
        self.root = self.files.name + "/"
        self.sources = {"movie.bin": 400000, "Album/one.bin": 70000, "Album/two.bin": 123457}
        for name, size in self.sources.items():
            os.makedirs(os.path.dirname(self.root + name), exist_ok=True)
            with open(self.root + name, "wb") as target:
                target.write(bytes((i * 31 + len(name)) % 251 for i in range(size)))

    def write_settings(self):
        share = (f'\t<Share Token="0" Name="Default">\r\n\t\t<Directory Virtual="Share">{self.root}</Directory>\r\n'
                 "\t</Share>\r\n")
        # Passive: ncdc asks the daemon to connect to it, whatever address the daemon would announce.
        self.config.add_core_settings('\t\t<IncomingConnections type="int">2</IncomingConnections>\r\n', share)
        with open(self.config.file("Favorites.xml"), "w") as favorites:
            favorites.write('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\r\n<Favorites><Hubs>'
                            f'<Hub Name="Uploads" Connect="1" Password="{PASSWORD}" Server="{self.hub.url()}" '
                            f'Nick="{NICK}"/></Hubs></Favorites>')

    def test_ncdc_browses_and_downloads_our_shared_directory(self):
        self.http_port = free_port()
        self.config.configure(self.http_port)
        self.write_settings()
        daemon = self.start_daemon(configure=False)
        daemon.wait_running()

        ncdc = Ncdc()
        self.addCleanup(ncdc.stop)
        ncdc.command("/set active_ip 127.0.0.1")
        ncdc.command(f"/set active_port {free_port()}")
        ncdc.command("/set active true")
        ncdc.command("/set nick ncdcpeer")
        ncdc.command(f"/open uploads {self.hub.url()}")
        self.assertTrue(wait_until(lambda: "2 users" in ncdc.screen(), 30), ncdc.screen())
        # Our share is refreshed and hashed once the list we announce counts every file.
        self.assertTrue(wait_until(lambda: self.shared_in_hub(ncdc), 60), ncdc.log()[-2000:])

        ncdc.command(f"/browse {NICK}")
        # The list opens in a tab of its own, the third, whose root holds our share.
        self.assertTrue(wait_until(lambda: f"3!/{NICK}" in ncdc.screen(), 60), ncdc.screen() + ncdc.log()[-3000:])
        ncdc.type("\x1b3")
        self.assertTrue(wait_until(lambda: "/Share" in ncdc.screen(), 30), ncdc.screen())
        ncdc.type("d")
        for name in self.sources:
            copy = ncdc.path + "dl/Share/" + name
            self.assertTrue(wait_until(lambda: os.path.exists(copy) and os.path.getsize(copy) == self.sources[name], 60),
                            f"{name}: " + ncdc.screen())
            with open(copy, "rb") as received, open(self.root + name, "rb") as source:
                self.assertEqual(received.read(), source.read(), name)

    def shared_in_hub(self, ncdc):
        # ncdc logs each INF it receives; ours carries the shared file count.
        return f"SF{len(self.sources)}" in ncdc.log()


if __name__ == "__main__":
    unittest.main()
