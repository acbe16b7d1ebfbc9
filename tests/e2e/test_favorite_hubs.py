"""Favourite hubs marked for connection are logged in to at start-up with their own nick and password."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from torvaned_harness import DaemonTestCase, api_request, free_port

AUTH_PLUGIN = "/usr/lib/uhub/mod_auth_simple.so"
ADMIN = {"user": "admin", "password": "secret"}


def wait_until(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Uhub:
    """A uhub on 127.0.0.1 whose one registered user is the favourite's nick; over TLS only (ADCS)
    with a certificate of its own when asked."""

    def __init__(self, nick, password, tls=False):
        self.directory = tempfile.TemporaryDirectory(prefix="uhub-e2e-")
        path = self.directory.name
        self.port = free_port()
        self.tls = tls
        secure = ""
        if tls:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                            "-subj", "/CN=localhost", "-keyout", f"{path}/hub.key", "-out", f"{path}/hub.crt"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            secure = (f"tls_enable=yes\ntls_require=yes\ntls_certificate={path}/hub.crt\n"
                      f"tls_private_key={path}/hub.key\n")
        with open(os.path.join(path, "auth.txt"), "w") as auth:
            auth.write(f"reg {nick} {password}\n")
        with open(os.path.join(path, "plugins.conf"), "w") as plugins:
            plugins.write(f"plugin {AUTH_PLUGIN} \"file={path}/auth.txt\"\n")
        with open(os.path.join(path, "users.conf"), "w") as users:
            users.write("\n")
        with open(os.path.join(path, "uhub.conf"), "w") as conf:
            conf.write(f"server_port={self.port}\nserver_bind_addr=127.0.0.1\nhub_name=Favourite hub\n"
                       f"show_banner=no\nfile_acl={path}/users.conf\nfile_plugins={path}/plugins.conf\n" + secure)
        self.process = subprocess.Popen(["uhub", "-c", f"{path}/uhub.conf", "-l", f"{path}/uhub.log"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def url(self):
        return f"{'adcs' if self.tls else 'adc'}://127.0.0.1:{self.port}"

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.directory.cleanup()


@unittest.skipUnless(shutil.which("uhub") and os.path.exists(AUTH_PLUGIN), "uhub is not installed")
class FavoriteHubs(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.hub = Uhub("favnick", "favpass")
        self.addCleanup(self.hub.stop)

    def start_with_favorites(self, arguments=()):
        self.http_port = free_port()
        self.config.configure(self.http_port)
        with open(self.config.file("Favorites.xml"), "w") as favorites:
            favorites.write('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\r\n<Favorites><Hubs>'
                            f'<Hub Name="Fav" Connect="1" Password="favpass" Server="{self.hub.url()}" '
                            'Nick="favnick"/></Hubs></Favorites>')
        daemon = self.start_daemon(arguments, configure=False)
        daemon.wait_running()

    def hubs(self):
        status, hubs = api_request(self.http_port, "hubs", **ADMIN)
        self.assertEqual(status, 200)
        return hubs

    def test_an_auto_connect_favourite_logs_in_with_its_nick_and_password(self):
        self.start_with_favorites()

        def logged_in():
            hubs = self.hubs()
            return len(hubs) == 1 and hubs[0]["connect_state"]["id"] == "connected"

        self.assertTrue(wait_until(logged_in), self.hubs())
        hub = self.hubs()[0]
        self.assertEqual(hub["hub_url"], self.hub.url())
        self.assertEqual(hub["settings"]["nick"], "favnick")

    def test_no_autoconnect_leaves_the_favourites_alone(self):
        self.start_with_favorites(["--no-autoconnect"])
        # The favourites are connected before the daemon reports that it runs.
        self.assertEqual(self.hubs(), [])


if __name__ == "__main__":
    unittest.main()
