"""The protocol debug printer of a running daemon, and the login a user makes first."""

import shutil
import signal
import unittest

from scripted_adc_hub import CLIENT_SID, ScriptedAdcHub
from test_daemon_lifecycle import hold_start_up_at_the_extensions, wait_until
from torvaned_harness import DaemonTestCase, api_request, free_port

LOGIN = {"username": "admin", "password": "secret"}
ADMIN = {"user": "admin", "password": "secret"}


class DebugPrinter(DaemonTestCase):
    def test_web_traffic_with_its_secrets_hidden(self):
        daemon = self.start_daemon(["--cdm-web"])
        daemon.wait_running()
        self.assertEqual(api_request(self.http_port, "sessions/authorize", "POST", LOGIN)[0], 200)
        self.assertTrue(daemon.stdout.wait_for("API (HTTP):\t[Outgoing][127.0.0.1]\t"))
        self.assertEqual(daemon.wait_and_stop(signal.SIGINT), 0)

        lines = [line for line in daemon.stdout.text.split("\n") if line.startswith("API (HTTP):\t")]
        self.assertTrue(any(line.startswith("API (HTTP):\t[Incoming][127.0.0.1]\t") for line in lines), lines)
        self.assertIn("<hidden>", daemon.stdout.text)
        self.assertNotIn("secret", daemon.stdout.text)
        self.assertIn('"refresh_token":"<hidden>"', daemon.stdout.text)
        self.assertIn('"auth_token":"<hidden>"', daemon.stdout.text)

    def test_hub_login_with_the_private_id_hidden(self):
        hub = ScriptedAdcHub()
        self.addCleanup(hub.close)
        daemon = self.start_daemon(["--cdm-hub"])
        daemon.wait_running()
        self.assertEqual(api_request(self.http_port, "hubs", "POST", {"hub_url": hub.url}, **ADMIN)[0], 200)
        login = hub.wait_for("BINF " + CLIENT_SID, " PD")
        self.assertIsNotNone(login)
        self.assertTrue(daemon.stdout.wait_for("\tBINF " + CLIENT_SID))
        self.assertEqual(daemon.wait_and_stop(signal.SIGINT), 0)

        private_id = next(field[2:] for field in login.split(" ") if field.startswith("PD"))
        printed = next(line for line in daemon.stdout.text.split("\n") if "\tBINF " + CLIENT_SID in line)
        self.assertTrue(printed.startswith("Hub:\t[Outgoing]["), printed)
        self.assertIn(" PD<hidden>", printed)
        self.assertNotIn(private_id, daemon.stdout.text)

    @unittest.skipUnless(shutil.which("nodejs") or shutil.which("node"), "the start-up is held by a node extension")
    def test_hub_connected_during_the_start_up_is_printed_from_its_first_line(self):
        hub = ScriptedAdcHub()
        self.addCleanup(hub.close)
        self.http_port = free_port()
        self.config.configure(self.http_port)
        extension = hold_start_up_at_the_extensions(self.config)
        daemon = self.start_daemon(["--cdm-hub"], configure=False)
        self.assertTrue(daemon.stdout.wait_for("Loading Web server\n"))
        self.assertTrue(wait_until(lambda: api_request(self.http_port, "sessions/authorize", "POST", LOGIN)[0] == 200))
        self.assertEqual(api_request(self.http_port, "hubs", "POST", {"hub_url": hub.url}, **ADMIN)[0], 200)
        self.assertIsNotNone(hub.wait_for("BINF " + CLIENT_SID))
        self.assertNotIn("running, press ctrl-c", daemon.stdout.text)
        self.assertEqual(api_request(self.http_port, f"extensions/{extension}/ready", "POST", **ADMIN)[0], 204)
        daemon.wait_running()
        self.assertEqual(daemon.wait_and_stop(signal.SIGINT), 0)

        printed = [line for line in daemon.stdout.text.split("\n") if line.startswith("Hub:\t")]
        self.assertTrue(printed and printed[0].startswith("Hub:\t[Outgoing][") and "\tHSUP " in printed[0], printed)
        self.assertTrue(any(line.startswith("Hub:\t[Incoming][") and "\tISID " + CLIENT_SID in line
                            for line in printed), printed)

    def test_other_switches_print_no_web_traffic(self):
        daemon = self.start_daemon(["--cdm-hub", "--cdm-client"])
        daemon.wait_running()
        self.assertEqual(api_request(self.http_port, "sessions/authorize", "POST", LOGIN)[0], 200)
        self.assertEqual(daemon.wait_and_stop(signal.SIGINT), 0)
        self.assertNotIn("API (", daemon.stdout.text)


class Login(DaemonTestCase):
    def test_login_answer_carries_the_system_info(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        status, answer = api_request(self.http_port, "sessions/authorize", "POST", LOGIN)
        self.assertEqual(status, 200)
        self.assertTrue(answer["auth_token"])
        self.assertIn("system_info", answer)
        self.assertEqual(api_request(self.http_port, "sessions/authorize", "POST",
                                     {"username": "admin", "password": "wrong"})[0], 401)
        self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main()
