"""The README's first steps, run as they stand against the real daemon and a scripted hub.

The shell blocks run in bash one after another, each with the variables the blocks before it set; the
JSON block's lines are sent over a WebSocket. Only the addresses, the password and the settings
directory are put in for the test's own.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import time
import unittest

from scripted_adc_hub import PEER_NICK, ScriptedAdcHub
from torvaned_harness import TIMEOUT, DaemonTestCase, free_port
from websocket_client import WebSocketClient

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
PASSWORD = "first-steps-secret"


def first_steps_blocks():
    """The fenced blocks of the "First steps" section, as (language, text) in order."""
    with open(README) as source:
        text = source.read()
    section = text.split("\n## First steps\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```(\w+)\n(.*?)```", section, re.S)


class FirstSteps(DaemonTestCase):
    def setUp(self):
        super().setUp()
        for program in ("bash", "curl", "jq"):
            if not shutil.which(program):
                self.skipTest(program + " is not installed")
        self.hub = ScriptedAdcHub()
        self.addCleanup(self.hub.close)
        self.http_port = free_port()
        self.config.configure(self.http_port, password=PASSWORD)
        self.daemon = self.start_daemon(configure=False)
        self.daemon.wait_running()
        self.variables = ""

    def localised(self, text):
        return (text.replace("localhost:5600", f"127.0.0.1:{self.http_port}")
                .replace("adc://hub.example.org:1511", self.hub.url)
                .replace("PASSWORD", PASSWORD)
                .replace("~/.torvane/", self.config.path))

    def run_shell(self, block):
        """Runs one block with the variables of the blocks before; returns its output."""
        state = self.config.file("first-steps-state")
        script = "set -euo pipefail\n" + self.variables + self.localised(block) + \
            f"\ndeclare -p API TOKEN AUTH JSON HUB >'{state}' 2>/dev/null || true\n"
        done = subprocess.run(["bash", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, block + done.stderr.decode())
        with open(state) as declared:
            self.variables = declared.read()
        return done.stdout.decode()

    def run_until(self, block, wanted):
        """Runs the block until its output holds the text, as things that come from the hub take a moment."""
        deadline = time.monotonic() + TIMEOUT
        output = self.run_shell(block)
        while wanted not in output and time.monotonic() < deadline:
            time.sleep(0.2)
            output = self.run_shell(block)
        return output

    def test_the_first_steps_work_as_written(self):
        blocks = first_steps_blocks()
        self.assertEqual([language for language, _ in blocks], ["sh", "sh", "sh", "json", "sh", "sh"])
        (_, login), (_, hub), (_, chat), (_, socket_messages), (_, settings), (_, stop) = blocks

        self.run_shell(login)
        self.assertRegex(self.variables, r"TOKEN=\"[^\"]+\"")

        add_hub, list_users = hub.strip().split("\n")
        self.run_shell(add_hub)
        self.assertIn(PEER_NICK, self.run_until(list_users, PEER_NICK).split())
        # The hub lists the other users before it confirms ours, and chat waits for that; a reader
        # typing the next command is slower than this script.
        state = 'curl -sf -H "$AUTH" $API/hubs/$HUB | jq -r .connect_state.id'
        self.assertEqual(self.run_until(state, "connected").strip(), "connected")

        send, read = chat.strip().split("\n")
        self.run_shell(send)
        self.assertIsNotNone(self.hub.wait_for("BMSG AAAB Hello"))
        self.assertIn('"Hello"', self.run_until(read, '"Hello"'))

        token = re.search(r"TOKEN=\"([^\"]+)\"", self.variables).group(1)
        socket = WebSocketClient(self.http_port)
        self.addCleanup(socket.close)
        for line in socket_messages.strip().split("\n"):
            request = json.loads(line.replace("TOKEN", token))
            socket.send_text(json.dumps(request))
            answer = socket.read_json()
            self.assertEqual((answer["callback_id"], answer["code"]), (request["callback_id"], 204), answer)
        self.hub.say("hello from the hub")
        event = socket.read_json()
        while event is not None and event.get("event") != "hub_message":
            event = socket.read_json()
        self.assertEqual(event["data"]["text"], "hello from the hub")

        values = json.loads(self.run_shell(settings))
        self.assertEqual(values, {"nick": "mynick", "description": "hello"})
        self.assertIsNotNone(self.hub.wait_for("BINF AAAB ", containing=" DEhello"), self.hub.received)

        self.assertTrue(glob.glob(self.config.file("Logs/*system.log")))
        self.run_shell(stop)
        self.assertEqual(self.daemon.wait(), 0, self.daemon.stderr.text)
        self.assertIn("Shutting down.", self.daemon.stdout.text)


if __name__ == "__main__":
    unittest.main()
