"""Drives the real torvaned binary for the end-to-end tests.

The binary comes from the TORVANED environment variable (CTest sets it to the tree's own build).
Every daemon gets a temporary configuration directory and free ports on 127.0.0.1. Where the system
allows it, the tests and every process they start run in a network of their own with only a
loopback: the daemon's connectivity detection, router discovery and update checks then never leave
the machine.
"""

import base64
import ctypes
import json
import os
import pty
import select
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest
import urllib.error
import urllib.request

CLONE_NEWNET = 0x40000000


def enter_private_network():
    """Moves this process into a new network namespace whose loopback carries all multicast."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    for command in (["ip", "link", "set", "lo", "up", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        if subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            raise RuntimeError("the private network could not be set up: " + " ".join(command))
    return True


PRIVATE_NETWORK = enter_private_network()
BINARY = os.environ.get("TORVANED", "")
TIMEOUT = 60.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_command(arguments, input_text="", timeout=TIMEOUT):
    """Runs torvaned to its end with the input on a pipe; returns the completed process."""
    return subprocess.run([BINARY] + arguments, input=input_text.encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


class ConfigDirectory:
    """A temporary settings directory, handed to torvaned as -c=PATH."""

    def __init__(self):
        self._directory = tempfile.TemporaryDirectory(prefix="torvaned-e2e-")
        self.path = self._directory.name + "/"

    def option(self):
        return "-c=" + self.path

    def file(self, name):
        return os.path.join(self.path, name)

    def cleanup(self):
        self._directory.cleanup()

    def configure(self, http_port, https_port=0, user="admin", password="secret"):
        """The wizard with both ports and a first user, as a user would answer it."""
        answers = f"{http_port}\n{https_port}\n{user}\n{password}\n{password}\n"
        done = run_command([self.option(), "--configure"], answers)
        if b"Configuration was written to" not in done.stdout:
            raise AssertionError("configuration failed (exit %d): %s%s" % (
                done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")))
        self._bind_to_loopback()

    def add_core_settings(self, settings="", elements=""):
        """Adds setting lines to the core settings file's Settings and elements (shares) after them,
        starting from an empty file when the daemon has written none yet."""
        path = self.file("Veskline.xml")
        text = ('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\r\n<Veskline>\r\n\t<Settings>\r\n'
                "\t</Settings>\r\n</Veskline>\r\n")
        if os.path.exists(path):
            with open(path) as source:
                text = source.read()
        text = text.replace("\t<Settings>\r\n", "\t<Settings>\r\n" + settings, 1)
        with open(path, "w") as target:
            target.write(text.replace("</Veskline>", elements + "</Veskline>"))

    def add_extension(self, name, script):
        """Installs a node extension that tells the daemon when it is ready; returns its script's path."""
        package = self.file(f"extensions/{name}/package/")
        os.makedirs(package)
        with open(package + "package.json", "w") as target:
            json.dump({"name": name, "description": "d", "main": "index.js", "version": "1.0.0", "author": "a",
                       "engines": {"node": "*"}, "torvane": {"apiVersion": 1, "signalReady": True}}, target)
        with open(package + "index.js", "w") as target:
            target.write(script)
        return package + "index.js"

    def _bind_to_loopback(self):
        # Tests listen on the loopback interface only.
        path = self.file("web-server.json")
        with open(path) as source:
            document = json.load(source)
        document.setdefault("settings", {})["web_plain_bind_address"] = "127.0.0.1"
        document["settings"]["web_tls_bind_address"] = "127.0.0.1"
        with open(path, "w") as target:
            json.dump(document, target)


class OutputReader:
    """Collects what a process writes to one descriptor, on a thread of its own."""

    def __init__(self, stream):
        self.text = ""
        self._lock = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        while True:
            try:
                chunk = os.read(stream.fileno(), 65536)
            except OSError:
                chunk = b""
            with self._lock:
                if not chunk:
                    self._lock.notify_all()
                    return
                self.text += chunk.decode(errors="replace")
                self._lock.notify_all()

    def wait_for(self, text, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        with self._lock:
            while text not in self.text:
                left = deadline - time.monotonic()
                if left <= 0 or not self._thread.is_alive():
                    return text in self.text
                self._lock.wait(min(left, 0.2))
            return True

    def finish(self, timeout=TIMEOUT):
        self._thread.join(timeout)
        return self.text


class Daemon:
    """A running torvaned with its standard input, output and error on pipes."""

    def __init__(self, config, arguments=(), start_new_session=True):
        self.config = config
        self.process = subprocess.Popen([BINARY, config.option()] + list(arguments), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=start_new_session)
        self.stdout = OutputReader(self.process.stdout)
        self.stderr = OutputReader(self.process.stderr)

    @property
    def pid(self):
        return self.process.pid

    def wait_running(self):
        if not self.stdout.wait_for("running, press ctrl-c to exit..."):
            raise AssertionError("the daemon did not start:\n" + self.stdout.text + self.stderr.text)

    def signal(self, number):
        self.process.send_signal(number)

    def wait_and_stop(self, number):
        self.signal(number)
        return self.wait()

    def wait(self, timeout=TIMEOUT):
        code = self.process.wait(timeout)
        self.stdout.finish()
        self.stderr.finish()
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


class PtyCommand:
    """torvaned with a pseudo-terminal as its standard input and output, as a user at a terminal."""

    def __init__(self, arguments, echo=True):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                if not echo:
                    attributes = termios.tcgetattr(0)
                    attributes[3] &= ~termios.ECHO
                    termios.tcsetattr(0, termios.TCSANOW, attributes)
                os.execv(BINARY, [BINARY] + arguments)
            finally:
                os._exit(127)
        self.text = ""
        self.echo_at_exit = None

    def read_until(self, text, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while text not in self.text:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} did not appear in {self.text!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError(f"{text!r} did not appear before the end: {self.text!r}")
            self.text += chunk.decode(errors="replace")
        return self.text

    def send(self, text):
        os.write(self.fd, text.encode())

    def wait(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # Drain the output, so that the program never blocks on a full terminal.
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                    self.text += chunk.decode(errors="replace")
                except OSError:
                    pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                try:
                    self.echo_at_exit = bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)
                except termios.error:
                    self.echo_at_exit = None
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
        raise AssertionError("the command did not end: " + self.text)


def api_request(port, path, method="GET", body=None, user=None, password=None, token=None):
    """One HTTP API call; returns (status, decoded JSON or None), status 0 when nobody listens."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/{path}", data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    if user is not None:
        credentials = base64.b64encode(f"{user}:{password}".encode()).decode()
        request.add_header("Authorization", "Basic " + credentials)
    if token is not None:
        request.add_header("Authorization", token)
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
            content = answer.read()
            return answer.status, json.loads(content) if content else None
    except urllib.error.HTTPError as error:
        content = error.read()
        try:
            return error.code, json.loads(content) if content else None
        except ValueError:
            return error.code, None
    except (urllib.error.URLError, ConnectionError):
        # Nobody listens (yet).
        return 0, None


class DaemonTestCase(unittest.TestCase):
    """Gives each test a configuration directory and stops every daemon it started."""

    def setUp(self):
        if not BINARY:
            self.skipTest("TORVANED is not set")
        self.config = ConfigDirectory()
        self.addCleanup(self.config.cleanup)

    def start_daemon(self, arguments=(), configure=True):
        if configure:
            self.http_port = free_port()
            self.config.configure(self.http_port)
        daemon = Daemon(self.config, arguments)
        self.addCleanup(daemon.stop)
        return daemon
