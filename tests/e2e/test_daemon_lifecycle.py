"""A running daemon: its console, pid file, running marker, stop signals, daemon mode and crash report."""

import ctypes
import fcntl
import glob
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import threading
import time
import urllib.parse
import unittest
import urllib.error
import urllib.request

from torvaned_harness import (BINARY, TIMEOUT, ConfigDirectory, Daemon, DaemonTestCase, api_request, free_port,
                              run_command)

SHUTDOWN_LINES = ["Shutdown requested...", "Saving hash data", "Saving the share cache", "Closing connections",
                  "Saving settings", "Stopping web server", "Shutting down."]


def wait_until(condition, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def system_log(config):
    text = ""
    for path in glob.glob(config.file("Logs/*system.log")):
        with open(path, errors="replace") as log:
            text += log.read()
    return text


def worker_thread(pid):
    """A thread of the process, other than its main thread, that sits idle in its event loop's wait.

    A crash signal sent to a thread that runs may land inside the thread sanitizer's runtime, which
    then cannot report it, so only a thread seen waiting in two looks in a row is taken."""
    epoll_waits = {"232", "281"}

    def waiting_threads():
        waiting = set()
        for name in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{name}/syscall") as syscall:
                    if syscall.read().split()[0] in epoll_waits and int(name) != pid:
                        waiting.add(int(name))
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return waiting

    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        first = waiting_threads()
        time.sleep(0.1)
        idle = first & waiting_threads()
        if idle:
            return max(idle)
    raise AssertionError("the process has no idle worker thread")


def process_exists(pid):
    """True while the process runs; an ended one that nobody has reaped yet counts as gone once its
    last thread has ended too, as until then the process still holds its files and their locks."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            ended = stat.read().rsplit(")", 1)[1].split()[0] == "Z"
        return not ended or os.listdir(f"/proc/{pid}/task") != [str(pid)]
    except (FileNotFoundError, ProcessLookupError):
        return False


def hold_start_up_at_the_extensions(config):
    """Installs an extension that the start-up waits for, after the web server is up, until the test
    calls its ready route; returns the extension's name."""
    name = "torvane-holds-start"
    path = config.file("web-server.json")
    with open(path) as source:
        document = json.load(source)
    document["settings"]["extensions_init_timeout"] = 60
    with open(path, "w") as target:
        json.dump(document, target)
    config.add_extension(name, "setInterval(() => {}, 1000);\n")
    return name


class Foreground(DaemonTestCase):
    def test_console_from_start_to_stop(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        self.assertEqual(api_request(self.http_port, "sessions/authorize", "POST",
                                     {"username": "admin", "password": "secret"})[0], 200)
        self.assertEqual(daemon.wait_and_stop(signal.SIGINT), 0)

        lines = daemon.stdout.text.split("\n")
        self.assertEqual(lines[0], "Starting.")
        self.assertEqual(lines[1:7], [".Loading Hash database", "Loading Download queue", "Loading Shared files",
                                      "Loading Country information", "Loading Connectivity", "Loading Web server"])
        banner = lines.index("Rozuvoro 2.12.1 running, press ctrl-c to exit...")
        self.assertEqual(lines[banner - 2:banner], [".", ""])
        self.assertEqual(lines[banner + 1:banner + 5], [
            "", f"HTTP port: {self.http_port}, HTTPS port: 0", "Config path: " + self.config.path,
            "Web resources path: /usr/local/share/torvane/web-resources/"])
        self.assertEqual(lines[banner + 5:], SHUTDOWN_LINES + [""])
        self.assertEqual(daemon.stderr.text, "")

    @unittest.skipUnless(shutil.which("nodejs") or shutil.which("node"), "the start-up is held by a node extension")
    def test_hub_and_own_list_opened_during_the_start_up_are_connected_and_loaded(self):
        self.http_port = free_port()
        self.config.configure(self.http_port)
        extension = hold_start_up_at_the_extensions(self.config)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as hub:
            hub.bind(("127.0.0.1", 0))
            hub.listen()
            hub.settimeout(TIMEOUT)
            daemon = self.start_daemon(configure=False)
            self.assertTrue(daemon.stdout.wait_for("Loading Web server\n"))
            admin = {"user": "admin", "password": "secret"}
            self.assertTrue(wait_until(lambda: api_request(self.http_port, "sessions/authorize", "POST",
                                                           {"username": "admin", "password": "secret"})[0] == 200))
            self.assertNotIn("running, press ctrl-c", daemon.stdout.text)
            self.assertEqual(api_request(self.http_port, "hubs", "POST",
                                         {"hub_url": "adc://127.0.0.1:%d" % hub.getsockname()[1]}, **admin)[0], 200)
            status, own = api_request(self.http_port, "filelists/self", "POST", {}, **admin)
            self.assertEqual(status, 200, own)
            self.assertEqual(api_request(self.http_port, f"extensions/{extension}/ready", "POST", **admin)[0], 204)
            daemon.wait_running()

            connection, _ = hub.accept()
            connection.close()
            self.assertTrue(wait_until(lambda: api_request(self.http_port, "filelists/" + own["id"], **admin)[1]
                                       ["state"]["id"] == "loaded"))
        self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0)

    def test_pid_file_and_running_marker(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        with open(self.config.file("torvaned.pid")) as pid_file:
            self.assertEqual(pid_file.read(), str(daemon.pid))
        self.assertTrue(os.path.exists(self.config.file("RUNNING")))
        self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0)
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))
        self.assertFalse(os.path.exists(self.config.file("RUNNING")))

    def test_custom_pid_file(self):
        path = self.config.file("custom.pid")
        daemon = self.start_daemon(["-p=" + path])
        daemon.wait_running()
        with open(path) as pid_file:
            self.assertEqual(pid_file.read(), str(daemon.pid))
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))
        self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0)
        self.assertFalse(os.path.exists(path))

    def test_start_with_the_pid_file_of_a_running_daemon_leaves_it(self):
        path = self.config.file("shared.pid")
        daemon = self.start_daemon(["-p=" + path])
        daemon.wait_running()
        # Another settings directory, without a configuration, or configured on the same port.
        unconfigured, busy = ConfigDirectory(), ConfigDirectory()
        for other in (unconfigured, busy):
            self.addCleanup(other.cleanup)
        busy.configure(self.http_port)
        for other in (unconfigured, busy):
            for extra in ([], ["-d"]):
                with self.subTest(configured=other is busy, arguments=extra):
                    done = run_command([other.option(), "-p=" + path] + extra)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn("Failed to create PID file " + path + ": ", done.stderr.decode())
                    self.assertNotIn(b"Loading", done.stdout)
                    with open(path) as pid_file:
                        self.assertEqual(pid_file.read(), str(daemon.pid))
        self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0)
        self.assertFalse(os.path.exists(path))

    def test_pid_file_path_naming_a_file_that_holds_no_process_id_leaves_it(self):
        self.config.configure(free_port())
        notes = self.config.file("notes.txt")
        with open(notes, "w") as out:
            out.write("a line of the user's\n")
        for path in (notes, self.config.file("web-users.json")):
            with open(path, "rb") as source:
                before = source.read()
            for extra in ([], ["-d"]):
                with self.subTest(path=path, arguments=extra):
                    done = run_command([self.config.option(), "-p=" + path] + extra)
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stderr.decode(), "Failed to create PID file %s: The file exists and holds "
                                     "no process id\n" % path)
                    self.assertNotIn(b"Loading", done.stdout)
                    with open(path, "rb") as source:
                        self.assertEqual(source.read(), before)

    def test_pid_file_left_by_an_ended_run_is_taken_over(self):
        path = self.config.file("stale.pid")
        for left in ("", "4194000", "4194000\n"):
            with self.subTest(left=left):
                with open(path, "w") as out:
                    out.write(left)
                daemon = self.start_daemon(["-p=" + path])
                daemon.wait_running()
                with open(path) as pid_file:
                    self.assertEqual(pid_file.read(), str(daemon.pid))
                self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0)
                self.assertFalse(os.path.exists(path))

    def test_pid_file_that_cannot_be_written_is_named_and_removed(self):
        path = self.config.file("full.pid")

        def on_a_full_disk():
            # Writes then fail as on a full disk, with an error in place of the signal.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))

        for extra in ([], ["-d"]):
            with self.subTest(arguments=extra):
                done = subprocess.run([BINARY, self.config.option(), "-p=" + path] + extra, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, preexec_fn=on_a_full_disk, timeout=TIMEOUT)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.decode(), "Failed to create PID file %s: File too large\n" % path)
                self.assertFalse(os.path.exists(path))

    def test_settings_that_cannot_be_saved_at_the_stop_end_it_with_1(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        # The save writes this file first and cannot when a directory stands there.
        os.mkdir(self.config.file("Veskline.xml.tmp"))
        self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 1)
        self.assertIn("Saving the settings failed: ", daemon.stdout.text)
        self.assertIn("Shutting down.", daemon.stdout.text)
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))

    def test_web_server_files_that_cannot_be_saved_at_the_stop_end_it_with_1(self):
        admin = {"user": "admin", "password": "secret"}
        for name, change in (("web-users.json", lambda: api_request(
                self.http_port, "sessions/authorize", "POST", {"username": "admin", "password": "secret"})),
                             ("web-server.json", lambda: api_request(
                                 self.http_port, "settings/set", "POST", {"default_idle_timeout": 7}, **admin))):
            with self.subTest(file=name):
                daemon = self.start_daemon()
                daemon.wait_running()
                # Each save writes this file first and cannot when a directory stands there; the change's
                # own save fails too, so the change is still unsaved at the stop.
                blocker = self.config.file(name + ".tmp")
                os.mkdir(blocker)
                change()
                self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 1)
                self.assertIn("Failed to save the file " + self.config.file(name), daemon.stdout.text)
                self.assertIn("the web server's settings could not be written", daemon.stdout.text)
                self.assertIn("Shutting down.", daemon.stdout.text)
                os.rmdir(blocker)

    def test_second_signal_is_ignored(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        daemon.signal(signal.SIGINT)
        self.assertTrue(daemon.stdout.wait_for("Shutdown requested...\n"))
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(), 0)
        self.assertIn("Shutdown request ignored, operation in progress\n", daemon.stdout.text)
        self.assertEqual(daemon.stdout.text.count("Shutting down."), 1)

    def test_stop_during_the_start_up_shuts_down_once_started(self):
        self.http_port = free_port()
        self.config.configure(self.http_port)
        # Held, so that the stop comes before the start-up ends however late the test is to send it.
        extension = hold_start_up_at_the_extensions(self.config)
        daemon = self.start_daemon(configure=False)
        self.assertTrue(daemon.stdout.wait_for("Loading Web server\n"))
        daemon.signal(signal.SIGTERM)
        self.assertTrue(daemon.stdout.wait_for("Shutdown requested...\n"))
        admin = {"user": "admin", "password": "secret"}
        self.assertTrue(wait_until(lambda: api_request(self.http_port, f"extensions/{extension}/ready", "POST",
                                                       **admin)[0] == 204))
        self.assertEqual(daemon.wait(), 0)
        self.assertIn("Shutdown requested...\n", daemon.stdout.text)
        self.assertNotIn("Shutdown request ignored", daemon.stdout.text)
        self.assertNotIn("running, press ctrl-c", daemon.stdout.text)
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))
        self.assertFalse(os.path.exists(self.config.file("RUNNING")))

    def test_manual_away_left_at_the_stop_is_manual_after_the_start(self):
        self.http_port = free_port()
        self.config.configure(self.http_port)
        self.config.add_core_settings('\t\t<Away type="int">1</Away>\r\n')
        daemon = self.start_daemon(configure=False)
        daemon.wait_running()
        admin = {"user": "admin", "password": "secret"}
        self.assertEqual(api_request(self.http_port, "system/away", **admin), (200, {"id": "manual"}))
        self.assertEqual(daemon.wait_and_stop(signal.SIGINT), 0)

    def test_marker_of_a_killed_run_is_tolerated(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        daemon.signal(signal.SIGKILL)
        daemon.wait()
        self.assertTrue(os.path.exists(self.config.file("RUNNING")))

        again = self.start_daemon(configure=False)
        again.wait_running()
        self.assertEqual(api_request(self.http_port, "sessions/authorize", "POST",
                                     {"username": "admin", "password": "secret"})[0], 200)
        self.assertEqual(again.wait_and_stop(signal.SIGINT), 0)
        self.assertFalse(os.path.exists(self.config.file("RUNNING")))

    def test_busy_port_fails_and_still_shuts_down(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        # A second daemon on the same port cannot listen.
        other = ConfigDirectory()
        self.addCleanup(other.cleanup)
        other.configure(self.http_port)
        second = Daemon(other)
        self.addCleanup(second.stop)
        self.assertEqual(second.wait(), 1)
        self.assertIn("Failed to set up HTTP server on port %d" % self.http_port, second.stdout.text)
        self.assertIn("Shutting down.", second.stdout.text)
        self.assertNotIn("running, press ctrl-c", second.stdout.text)
        self.assertFalse(os.path.exists(other.file("torvaned.pid")))
        self.assertFalse(os.path.exists(other.file("RUNNING")))
        self.assertEqual(daemon.wait_and_stop(signal.SIGINT), 0)

    def test_second_start_in_a_directory_in_use_names_it_and_keeps_the_pid_file(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        pid_path = self.config.file("torvaned.pid")
        # With the pid file of the running daemon the holder is named; with another one it is not.
        cases = [([], "(process %d)" % daemon.pid), (["-p=" + self.config.file("second.pid")], "")]
        for arguments, holder in cases:
            with self.subTest(arguments=arguments):
                second = Daemon(self.config, arguments)
                self.addCleanup(second.stop)
                self.assertEqual(second.wait(), 1)
                self.assertIn("\nFATAL: Can't start Torvane Web Client: The settings directory %s is in use by "
                              "another process%s\n" % (self.config.path, " " + holder if holder else ""),
                              second.stderr.text)
                self.assertNotIn("Loading", second.stdout.text)
                self.assertFalse(os.path.exists(self.config.file("second.pid")))
                with open(pid_path) as pid_file:
                    self.assertEqual(pid_file.read(), str(daemon.pid))
        self.assertEqual(daemon.wait_and_stop(signal.SIGINT), 0)
        self.assertFalse(os.path.exists(pid_path))

    def test_hash_database_that_cannot_be_opened_is_named_in_the_fatal_line(self):
        self.config.configure(free_port())
        os.makedirs(self.config.file("HashData"))
        # The lock of another instance that uses the database.
        lock = os.open(self.config.file("HashData/LOCK"), os.O_RDWR | os.O_CREAT)
        self.addCleanup(os.close, lock)
        fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        daemon = Daemon(self.config)
        self.addCleanup(daemon.stop)
        self.assertEqual(daemon.wait(), 1)
        self.assertIn("\nFATAL: Can't start Torvane Web Client: Failed to open hash data: IO error: ",
                      daemon.stderr.text)
        self.assertIn("Make sure that there isn't another instance", daemon.stderr.text)

    def test_stop_after_a_failed_web_server_restart(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            admin = {"user": "admin", "password": "secret"}
            self.assertEqual(api_request(self.http_port, "settings/set", "POST",
                                         {"web_plain_port": busy.getsockname()[1]}, **admin)[0], 204)
            self.assertEqual(api_request(self.http_port, "system/restart_web", "POST", **admin)[0], 204)
            self.assertTrue(wait_until(lambda: "could not be started again" in system_log(self.config)))
            self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0, daemon.stderr.text)
        self.assertEqual(daemon.stdout.text.count("Shutdown requested..."), 1)
        self.assertIn("Shutting down.", daemon.stdout.text)
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))
        self.assertFalse(os.path.exists(self.config.file("RUNNING")))

    def test_proxy_download_from_a_silent_server_ends_with_the_stop(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        answers = []
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            url = urllib.parse.quote(f"http://127.0.0.1:{silent.getsockname()[1]}/feed", safe="")
            request = urllib.request.Request(f"http://127.0.0.1:{self.http_port}/proxy?url={url}",
                                             headers={"Authorization": "Basic YWRtaW46c2VjcmV0"})

            def fetch():
                try:
                    urllib.request.urlopen(request, timeout=TIMEOUT)
                except urllib.error.HTTPError as error:
                    answers.append((error.code, error.reason))

            proxied = threading.Thread(target=fetch)
            proxied.start()
            accepted, _ = silent.accept()
            with accepted:
                accepted.recv(4096)
                # The origin never answers; the stop must not wait for it.
                started = time.monotonic()
                self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0, daemon.stdout.text + daemon.stderr.text)
                self.assertLess(time.monotonic() - started, 20)
            proxied.join(TIMEOUT)
        self.assertEqual(len(answers), 1)
        self.assertEqual(answers[0][0], 406)
        self.assertTrue(answers[0][1].startswith("Disconnected"), answers[0][1])
        self.assertNotIn("gave up", daemon.stdout.text)
        self.assertFalse(os.path.exists(self.config.file("RUNNING")))

    @unittest.skipUnless(shutil.which("nodejs") or shutil.which("node"), "the slow extension is a node one")
    def test_slow_extension_and_silent_secure_socket_together_end_within_the_web_servers_stop(self):
        self.http_port = free_port()
        https_port = free_port()
        self.config.configure(self.http_port, https_port)
        # Ends only when killed, after its whole grace period.
        extension = "torvane-ignores-stop"
        self.config.add_extension(extension, "process.on('SIGTERM', () => {});\nsetInterval(() => {}, 1000);\n")
        daemon = self.start_daemon(configure=False)
        admin = {"user": "admin", "password": "secret"}
        self.assertTrue(wait_until(lambda: api_request(self.http_port, f"extensions/{extension}/ready", "POST",
                                                       **admin)[0] == 204))
        daemon.wait_running()
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with context.wrap_socket(socket.create_connection(("127.0.0.1", https_port), timeout=TIMEOUT)) as silent:
            silent.sendall(b"GET /api/v1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           b"Sec-WebSocket-Version: 13\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += silent.recv(4096)
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
            # A peer gone quiet (a suspended laptop): it answers neither the close nor the TLS close.
            self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0, daemon.stdout.text + daemon.stderr.text)
        self.assertNotIn("gave up", daemon.stdout.text)
        self.assertFalse(os.path.exists(self.config.file("RUNNING")))

    def test_key_directories_of_a_fresh_start_are_private(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        self.assertTrue(wait_until(lambda: os.path.exists(self.config.file("Certificates/client.key"))))
        self.assertEqual(daemon.wait_and_stop(signal.SIGTERM), 0)
        for path, mode in ((self.config.path, 0o700), (self.config.file("Certificates"), 0o700),
                           (self.config.file("Certificates/client.key"), 0o600)):
            with self.subTest(path=path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)

    def test_crash_report(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        daemon.signal(signal.SIGSEGV)
        self.assertTrue(daemon.stdout.wait_for("press enter to exit when you are finished\n"))
        daemon.process.stdin.write(b"\n")
        daemon.process.stdin.flush()
        self.assertEqual(daemon.wait(), 11)
        report = daemon.stderr.text
        self.assertIn("\n\nSignal: 11\nProcess ID: %d\nTime: " % daemon.pid, report)
        self.assertRegex(report, r"Time: \d\d:\d\d:\d\d\nOS version: .+\nClient version: Rozuvoro 2.12.1\n\n")
        self.assertIn("\nStacktrace is not available\nPlease see ", daemon.stdout.text)
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))


    def test_stop_signal_during_a_crash_report_ends_with_the_crash(self):
        daemon = self.start_daemon()
        daemon.wait_running()
        self.assertEqual(ctypes.CDLL(None, use_errno=True).tgkill(daemon.pid, worker_thread(daemon.pid),
                                                                  signal.SIGSEGV), 0)
        self.assertTrue(daemon.stdout.wait_for("press enter to exit when you are finished\n"))
        # Ctrl-C instead of Enter: the crashed process must not run a normal shut-down.
        daemon.signal(signal.SIGINT)
        self.assertEqual(daemon.wait(), 11)
        self.assertIn("\n\nSignal: 11\n", daemon.stderr.text)
        self.assertNotIn("Shutdown requested...", daemon.stdout.text)
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))


class DaemonMode(DaemonTestCase):
    def launch_detached(self, redirections="", arguments=(), cwd=None):
        """Starts torvaned -d, through a shell with the redirections when given, and returns the id of
        the detached process, once it serves."""
        self.http_port = free_port()
        self.config.configure(self.http_port)
        command = [BINARY, self.config.option(), "-d"] + list(arguments)
        if redirections:
            command = ["sh", "-c", 'exec "$@" ' + redirections, "sh"] + command
        launcher = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
        output, errors = launcher.communicate(timeout=TIMEOUT)
        self.assertEqual(launcher.returncode, 0, errors)
        self.assertEqual(output, b"")
        # Written before the launcher ended.
        with open(self.config.file("torvaned.pid")) as pid_file:
            pid = int(pid_file.read())
        self.addCleanup(lambda: process_exists(pid) and os.kill(pid, signal.SIGKILL))
        self.assertNotEqual(pid, launcher.pid)
        self.assertTrue(process_exists(pid))
        self.assertTrue(wait_until(lambda: api_request(self.http_port, "sessions/authorize", "POST",
                                                       {"username": "admin", "password": "secret"})[0] == 200))
        return pid

    def launch_failing(self, config):
        """Starts torvaned -d where it cannot run; returns the launcher's exit code and its errors."""
        launcher = subprocess.run([BINARY, config.option(), "-d"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=TIMEOUT)
        self.assertEqual(launcher.stdout, b"")
        return launcher.returncode, launcher.stderr.decode()

    def test_failed_start_is_reported_by_the_launcher(self):
        pid = self.launch_detached()
        # The same directory, and another one on the same port.
        other = ConfigDirectory()
        self.addCleanup(other.cleanup)
        other.configure(self.http_port)
        cases = [(self.config, "The settings directory %s is in use by another process (process %d)\n"
                  % (self.config.path, pid)),
                 (other, "Failed to set up HTTP server on port %d" % self.http_port)]
        for config, reason in cases:
            with self.subTest(reason=reason):
                code, errors = self.launch_failing(config)
                self.assertEqual(code, 1)
                self.assertIn(reason, errors)
        self.assertFalse(os.path.exists(other.file("torvaned.pid")))
        with open(self.config.file("torvaned.pid")) as pid_file:
            self.assertEqual(pid_file.read(), str(pid))

    def test_closed_standard_descriptors_leave_the_directory_held(self):
        # The lock and the pid file must not take the numbers that detaching closes.
        pid_path = self.config.file("torvaned.pid")
        for redirections in ("<&-", "2>&-", "<&- >&- 2>&-"):
            with self.subTest(redirections=redirections):
                pid = self.launch_detached(redirections)
                code, errors = self.launch_failing(self.config)
                self.assertEqual(code, 1)
                self.assertIn("The settings directory %s is in use by another process (process %d)\n"
                              % (self.config.path, pid), errors)
                with open(pid_path) as pid_file:
                    self.assertEqual(pid_file.read(), str(pid))
                os.kill(pid, signal.SIGTERM)
                self.assertTrue(wait_until(lambda: not process_exists(pid)))
                self.assertFalse(os.path.exists(pid_path))

    def test_crash_of_the_detached_process_ends_it_at_once(self):
        pid = self.launch_detached()
        os.kill(pid, signal.SIGSEGV)
        self.assertTrue(wait_until(lambda: not process_exists(pid)))
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))
        self.assertTrue(os.path.exists(self.config.file("RUNNING")))

    def test_ctrl_c_ends_the_launcher_while_the_daemon_starts(self):
        self.http_port = free_port()
        self.config.configure(self.http_port)
        # The settings file as a pipe holds the detached process's start-up until the test opens it.
        settings = self.config.file("Veskline.xml")
        os.mkfifo(settings)
        pid_path = self.config.file("torvaned.pid")
        launcher = subprocess.Popen([BINARY, self.config.option(), "-d"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        self.addCleanup(launcher.communicate)
        self.addCleanup(lambda: launcher.poll() is None and launcher.kill())
        # Written by the detached process, so the launcher waits for it by now.
        self.assertTrue(wait_until(lambda: os.path.exists(pid_path) and os.path.getsize(pid_path) > 0))
        with open(pid_path) as pid_file:
            pid = int(pid_file.read())
        self.addCleanup(lambda: process_exists(pid) and os.kill(pid, signal.SIGKILL))

        launcher.send_signal(signal.SIGINT)
        try:
            code = launcher.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            code = None
        self.assertEqual(code, -signal.SIGINT)

        # The detached process goes on with its start-up once it can read the settings.
        writers = []

        def release_settings():
            try:
                writers.append(os.open(settings, os.O_WRONLY | os.O_NONBLOCK))
                return True
            except OSError:
                return False

        self.assertTrue(wait_until(release_settings))
        os.close(writers[0])
        self.assertTrue(wait_until(lambda: api_request(self.http_port, "sessions/authorize", "POST",
                                                       {"username": "admin", "password": "secret"})[0] == 200))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not process_exists(pid)))

    def test_relative_web_resources_are_taken_from_the_start_directory(self):
        os.mkdir(self.config.file("www"))
        with open(self.config.file("www/index.html"), "w") as page:
            page.write("<p>own resources</p>")
        pid = self.launch_detached(arguments=["--web-resources=www/"], cwd=self.config.path)
        request = urllib.request.Request(f"http://127.0.0.1:{self.http_port}/", headers={"Accept": "text/html"})
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
                status, body = answer.status, answer.read()
        except urllib.error.HTTPError as error:
            status, body = error.code, error.read()
        self.assertEqual((status, body), (200, b"<p>own resources</p>"))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not process_exists(pid)))

    @unittest.skipUnless(os.geteuid() == 0, "the launcher must run as a user whose process limit applies")
    def test_failed_fork_leaves_no_pid_file(self):
        self.config.configure(free_port())
        nobody = 65534
        for directory, _, files in os.walk(self.config.path):
            for path in [directory] + [os.path.join(directory, name) for name in files]:
                os.chown(path, nobody, nobody)

        def without_forks():
            os.setgid(nobody)
            os.setuid(nobody)
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))

        done = subprocess.run([BINARY, self.config.option(), "-d"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=without_forks, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 5)
        self.assertTrue(done.stderr.startswith(b"First fork failed: "), done.stderr)
        self.assertFalse(os.path.exists(self.config.file("torvaned.pid")))

    def test_launcher_returns_and_the_pid_is_the_detached_process(self):
        pid = self.launch_detached()
        pid_path = self.config.file("torvaned.pid")
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not process_exists(pid)))
        self.assertFalse(os.path.exists(pid_path))
        self.assertFalse(os.path.exists(self.config.file("RUNNING")))


if __name__ == "__main__":
    unittest.main()
