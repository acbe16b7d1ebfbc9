"""Two daemons on a uhub over TLS open a direct encrypted channel for their private chat through the
API: messages and typing notices pass both ways over it, and closing it on one side ends it on both. A
peer that shows a certificate other than the one whose keyprint it announced gets no channel."""

import base64
import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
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


def base32(data):
    return base64.b32encode(data).decode().rstrip("=")


def adc_escape(text):
    return text.replace("\\", "\\\\").replace(" ", "\\s").replace("\n", "\\n")


class Impostor:
    """A scripted ADC client on the TLS hub that announces the keyprint of one certificate and shows
    another to whoever it connects to; its CID is the Tiger hash of its PID, as the hub checks."""

    def __init__(self, hub_port):
        self.directory = tempfile.TemporaryDirectory(prefix="torvaned-impostor-")
        for name in ("announced", "shown"):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            f"/CN={name}", "-keyout", self.file(name + ".key"), "-out", self.file(name + ".crt")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(self.file("announced.crt")) as announced:
            der = ssl.PEM_cert_to_DER_cert(announced.read())
        self.keyprint = "SHA256/" + base32(hashlib.sha256(der).digest())
        pid = os.urandom(24)
        with open(self.file("pid"), "wb") as target:
            target.write(pid)
        tiger = subprocess.run(["rhash", "--tiger", "--printf=%{tiger}", self.file("pid")], stdout=subprocess.PIPE,
                               check=True).stdout.decode().strip()
        self.pid, self.cid = base32(pid), base32(bytes.fromhex(tiger))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.load_cert_chain(self.file("shown.crt"), self.file("shown.key"))
        self.context = context
        self.hub = self.connect(hub_port)
        self.pending = b""

    def file(self, name):
        return os.path.join(self.directory.name, name)

    def connect(self, port):
        return self.context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))

    def log_in(self):
        self.hub.sendall(b"HSUP ADBASE ADTIGR\n")
        sid = self.read_line(lambda line: line.startswith("ISID "))[5:]
        self.hub.sendall(f"BINF {sid} ID{self.cid} PD{self.pid} NIimpostor SL1 SS0 SF0 HN1 HR0 HO0 "
                         f"SUADC0,ADCS,CCPM KP{self.keyprint} I40.0.0.0\n".encode())

    def read_line(self, accepted, connection=None):
        """The next line of the hub (or of the connection) that is accepted; others are passed over."""
        connection = connection or self.hub
        pending = b""
        while True:
            while b"\n" not in pending:
                chunk = connection.recv(65536)
                if not chunk:
                    return None
                pending += chunk
            line, pending = pending.split(b"\n", 1)
            if accepted(line.decode(errors="replace")):
                if connection is self.hub:
                    self.pending = pending
                return line.decode(errors="replace")

    def close(self):
        self.hub.close()
        self.directory.cleanup()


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

    def test_a_peer_whose_certificate_is_not_its_keyprint_gets_no_channel(self):
        impostor = Impostor(self.hub.port)
        self.addCleanup(impostor.close)
        impostor.log_in()
        online = f"hubs/{self.alice.hub_id}/users/{impostor.cid}"
        self.assertTrue(wait_until(lambda: self.alice.call(online)[0] == 200, 60), self.alice.call(online))

        status, chat = self.alice.call("private_chat", "POST", {"user": {"cid": impostor.cid, "hub_url": self.hub.url()}})
        self.assertEqual(status, 200, chat)
        self.assertEqual(self.alice.call(f"private_chat/{impostor.cid}/ccpm", "POST")[0], 204)
        request = impostor.read_line(lambda line: line.startswith("DCTM "))
        self.assertIsNotNone(request)
        _, _, _, protocol, port, token = request.split(" ")
        self.assertEqual(protocol, "ADCS/0.10")

        # The daemon checks the certificate it is shown against the keyprint the hub gave.
        channel = impostor.connect(int(port))
        channel.sendall(b"CSUP ADBASE ADTIGR ADCPMI\n")
        impostor.read_line(lambda line: line.startswith("CSUP "), channel)
        channel.sendall(f"CINF ID{impostor.cid} TO{token}\n".encode())
        refusal = impostor.read_line(lambda line: line.startswith("CSTA "), channel)
        self.assertEqual(refusal, "CSTA 200 Keyprint\\svalidation\\sfailed")
        self.assertIsNone(impostor.read_line(lambda line: True, channel))
        channel.close()
        self.assertNotEqual(self.alice.call(f"private_chat/{impostor.cid}")[1]["ccpm_state"]["id"], "connected")


if __name__ == "__main__":
    unittest.main()
