"""Two daemons on a uhub over TLS open a direct encrypted channel for their private chat through the
API: messages and typing notices pass both ways over it, and closing it on one side ends it on both."""

import json
import os
import shutil
import time
import unittest

from test_favorite_hubs import AUTH_PLUGIN, Uhub, wait_until
from torvaned_harness import ConfigDirectory, Daemon, DaemonTestCase, api_request, free_port
from websocket_client import WebSocketClient

ADMIN = {"user": "admin", "password": "secret"}
# How the client protocol trace shows a line that came from the other daemon.
INCOMING = "[Incoming][127.0.0.1]\t"
CHAT_EVENTS = ("private_chat_created", "private_chat_updated", "private_chat_message")


class Peer:
    """One daemon with its HTTP port, its own CID and a socket subscribed to the chats' events."""

    def __init__(self, test, nick):
        self.test = test
        self.config = ConfigDirectory()
        test.addCleanup(self.config.cleanup)
        self.port = free_port()
        self.config.configure(self.port)
        # Active by hand with ports of its own: detection finds no public address on a loopback.
        self.config.add_core_settings(
            f'\t\t<Nick type="string">{nick}</Nick>\r\n'
            '\t\t<AutoDetectIncomingConnection type="bool">0</AutoDetectIncomingConnection>\r\n'
            '\t\t<IncomingConnections type="int">0</IncomingConnections>\r\n'
            f'\t\t<InPort type="int">{free_port()}</InPort>\r\n'
            f'\t\t<TLSPort type="int">{free_port()}</TLSPort>\r\n')
        # The client protocol goes to standard output, where the typing notices are read.
        self.daemon = Daemon(self.config, ["--cdm-client"])
        test.addCleanup(self.daemon.stop)
        self.daemon.wait_running()
        status, own = self.call("filelists/self", "POST", {})
        test.assertEqual(status, 200, own)
        self.call(f"filelists/{own['id']}", "DELETE")
        self.cid = own["id"]
        self.socket = self._open_socket()

    def call(self, path, method="GET", body=None):
        return api_request(self.port, path, method, body, **ADMIN)

    def _open_socket(self):
        status, session = api_request(self.port, "sessions/authorize", "POST",
                                      {"username": "admin", "password": "secret"})
        self.test.assertEqual(status, 200, session)
        socket = WebSocketClient(self.port)
        self.test.addCleanup(socket.close)
        requests = [{"path": "sessions/socket", "method": "POST", "data": {"auth_token": session["auth_token"]}}]
        requests += [{"path": f"private_chat/listeners/{event}", "method": "POST"} for event in CHAT_EVENTS]
        for callback, request in enumerate(requests, 1):
            socket.send_text(json.dumps(dict(request, callback_id=callback)))
        answered = 0
        while answered < len(requests):
            message = socket.read_json()
            self.test.assertIsNotNone(message)
            if "callback_id" in message:
                self.test.assertLess(message["code"], 300, message)
                answered += 1
        return socket

    def wait_event(self, name, accepted=lambda data: True):
        """The next event of that name whose data is accepted, within a minute; others are passed over."""
        deadline = time.monotonic() + 60
        while True:
            self.test.assertLess(time.monotonic(), deadline, name)
            message = self.socket.read_json()
            self.test.assertIsNotNone(message, name)
            if message.get("event") == name and accepted(message["data"]):
                return message


def ccpm_state(expected):
    return lambda data: (data.get("ccpm_state") or {}).get("id") == expected


@unittest.skipIf(os.environ.get("TORVANED_THREAD_SANITIZER") == "1",
                 "a hub added to the daemon trips the known lock-order report")
@unittest.skipUnless(shutil.which("uhub") and shutil.which("openssl") and os.path.exists(AUTH_PLUGIN),
                     "uhub or openssl is not installed")
class PrivateChatChannel(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.hub = Uhub("reserved", "reservedpass", tls=True)
        self.addCleanup(self.hub.stop)
        self.alice = Peer(self, "alice")
        self.bob = Peer(self, "bob")
        for peer, other in ((self.alice, self.bob), (self.bob, self.alice)):
            status, hub = peer.call("hubs", "POST", {"hub_url": self.hub.url()})
            self.assertEqual(status, 200, hub)
            peer.hub_id = hub["id"]
        for peer, other in ((self.alice, self.bob), (self.bob, self.alice)):
            online = f"hubs/{peer.hub_id}/users/{other.cid}"
            self.assertTrue(wait_until(lambda: peer.call(online)[0] == 200, 60), peer.call(online))

    def user(self, peer):
        return {"cid": peer.cid, "hub_url": self.hub.url()}

    def test_a_channel_carries_messages_and_typing_both_ways_until_it_is_closed(self):
        alice, bob = self.alice, self.bob
        status, chat = alice.call("private_chat", "POST", {"user": self.user(bob)})
        self.assertEqual(status, 200, chat)
        self.assertEqual(chat["ccpm_state"]["id"], "disconnected")
        path = f"private_chat/{bob.cid}"

        self.assertEqual(alice.call(path + "/ccpm", "POST")[0], 204)
        alice.wait_event("private_chat_updated", ccpm_state("connecting"))
        connected = alice.wait_event("private_chat_updated", ccpm_state("connected"))
        self.assertEqual(connected["id"], bob.cid)
        encryption = connected["data"]["ccpm_state"]["encryption"]
        self.assertTrue(encryption["str"], encryption)
        self.assertTrue(encryption["trusted"], encryption)

        # The first message opens the other side's chat, whose channel is the one just made.
        self.assertEqual(alice.call(path + "/chat_message", "POST", {"text": "over the channel"})[0], 204)
        bob.wait_event("private_chat_created", lambda data: data["id"] == alice.cid)
        message = bob.wait_event("private_chat_message", lambda data: data.get("text") == "over the channel")
        self.assertEqual(message["id"], alice.cid)
        back = f"private_chat/{alice.cid}"
        self.assertEqual(bob.call(back)[1]["ccpm_state"]["id"], "connected")
        self.assertEqual(bob.call(back + "/chat_message", "POST", {"text": "and back"})[0], 204)
        alice.wait_event("private_chat_message", lambda data: data.get("text") == "and back")
        # Over the channel, never through the hub.
        self.assertIn("CMSG over\\sthe\\schannel", alice.daemon.stdout.text)
        self.assertNotIn("EMSG", alice.daemon.stdout.text + bob.daemon.stdout.text)

        for sender, receiver, route in ((alice, bob, path), (bob, alice, back)):
            self.assertEqual(sender.call(route + "/typing", "POST")[0], 204)
            self.assertTrue(receiver.daemon.stdout.wait_for(INCOMING + "CPMI TP1"), receiver.daemon.stdout.text[-2000:])
            self.assertEqual(sender.call(route + "/typing", "DELETE")[0], 204)
            self.assertTrue(receiver.daemon.stdout.wait_for(INCOMING + "CPMI TP0"), receiver.daemon.stdout.text[-2000:])

        self.assertEqual(alice.call(path + "/ccpm", "DELETE")[0], 204)
        alice.wait_event("private_chat_updated", ccpm_state("disconnected"))
        bob.wait_event("private_chat_updated", ccpm_state("disconnected"))
        self.assertEqual(bob.call(back)[1]["ccpm_state"]["id"], "disconnected")


if __name__ == "__main__":
    unittest.main()
