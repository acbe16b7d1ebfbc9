"""A small ADC hub on 127.0.0.1 for the end-to-end tests.

It lets one client in the way a hub does (SUP, SID, the hub's INF, the other users' INF, then the
client's own INF back), with one other user already in, relays the client's main chat back to it and
keeps every line the client sent.
"""

import base64
import os
import socket
import threading

CLIENT_SID = "AAAB"
PEER_SID = "AAAC"
PEER_NICK = "peer"


def adc_escape(text):
    return text.replace("\\", "\\\\").replace(" ", "\\s").replace("\n", "\\n")


def random_cid():
    return base64.b32encode(os.urandom(24)).decode().rstrip("=")


class ScriptedAdcHub:
    def __init__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self.received = []
        self._condition = threading.Condition()
        self._connection = None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"adc://127.0.0.1:{self.port}"

    def say(self, text):
        """Main chat from the other user."""
        self._send(f"BMSG {PEER_SID} {adc_escape(text)}")

    def wait_for(self, prefix, containing="", timeout=30.0):
        """The first line from the client that starts with the prefix and holds the text; None when none
        came in time."""
        with self._condition:
            self._condition.wait_for(lambda: self._find(prefix, containing) is not None, timeout)
            return self._find(prefix, containing)

    def close(self):
        for closing in (self._connection, self._listener):
            if closing is not None:
                try:
                    closing.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                closing.close()

    def _find(self, prefix, containing):
        return next((line for line in self.received if line.startswith(prefix) and containing in line), None)

    def _send(self, line):
        self._connection.sendall((line + "\n").encode())

    def _serve(self):
        try:
            self._connection, _ = self._listener.accept()
        except OSError:
            return
        pending = b""
        while True:
            try:
                chunk = self._connection.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self._handle(line.decode(errors="replace"))

    def _handle(self, line):
        with self._condition:
            self.received.append(line)
            self._condition.notify_all()
        if line.startswith("HSUP "):
            self._send("ISUP ADBASE ADTIGR")
            self._send("ISID " + CLIENT_SID)
            self._send("IINF CT32 NIScripted\\shub VEScripted\\shub\\s1.0 DEThe\\stests'\\shub")
        elif line.startswith("BINF " + CLIENT_SID):
            self._send(f"BINF {PEER_SID} ID{random_cid()} NI{PEER_NICK} DEanother\\suser SS0 SF0 HN1 HR0 HO0 SL1 "
                       "SUTCP4")
            self._send(line)
        elif line.startswith("BMSG " + CLIENT_SID):
            self._send(line)
