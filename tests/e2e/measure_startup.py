"""Measures a daemon of an empty share: the time from its start to the first served HTTP request, and
its resident memory once idle; then, in alternating rounds, the time from its start to the running
banner with and without an installed node extension that signals ready, beside node alone running
the same extension to its ready request. Not a test; run by hand against a binary:

    TORVANED=build/release/daemon/torvaned python3 tests/e2e/measure_startup.py [runs]
"""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

from torvaned_harness import ConfigDirectory, Daemon, free_port

EXTENSION = "torvane-measure"
API_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "extension_api_client.js")
EXTENSION_SCRIPT = f"""const {{ connect }} = require({json.dumps(API_CLIENT)});
connect(process.argv)
  .then((api) => api.request('POST', 'extensions/{EXTENSION}/ready'))
  .then(() => {{ if (process.env.MEASURE_EXIT) process.exit(0); }})
  .catch((error) => {{ console.error(error.message); process.exit(1); }});
setInterval(() => {{}}, 1000);
"""


def served(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as connection:
            connection.sendall(b"GET /api/v1/sessions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return connection.recv(16).startswith(b"HTTP/1.1")
    except OSError:
        return False


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_and_measure(config, port):
    started = time.monotonic()
    daemon = Daemon(config)
    while not served(port):
        time.sleep(0.001)
    elapsed = time.monotonic() - started
    daemon.wait_running()
    time.sleep(5)
    memory = resident_kib(daemon.pid)
    daemon.stop()
    return elapsed * 1000, memory


def measure_once():
    """The first start of a fresh directory (which creates the certificate and the databases), then a
    restart in the same directory."""
    config = ConfigDirectory()
    try:
        port = free_port()
        config.configure(port)
        return start_and_measure(config, port), start_and_measure(config, port)
    finally:
        config.cleanup()


def report(name, results):
    times = [elapsed for elapsed, _ in results]
    memory = [kib for _, kib in results]
    print(f"{name}: start to first served HTTP request median {statistics.median(times):.1f} ms "
          f"(min {min(times):.1f}, max {max(times):.1f}, {len(results)} runs); "
          f"idle resident memory median {statistics.median(memory) / 1024:.1f} MiB")


def milliseconds_to_banner(config):
    started = time.monotonic()
    daemon = Daemon(config)
    daemon.wait_running()
    return (time.monotonic() - started) * 1000, daemon


def auth_token(port):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/sessions/authorize",
                                     json.dumps({"username": "admin", "password": "secret"}).encode(),
                                     {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)["auth_token"]


def node_alone_milliseconds(script, port, token):
    """node running the extension with the options the daemon gives it, to its answered ready request."""
    node = shutil.which("nodejs") or shutil.which("node")
    started = time.monotonic()
    subprocess.run([node, script, f"--name={EXTENSION}", f"--apiUrl=127.0.0.1:{port}/api/v1/", f"--authToken={token}"],
                   env=dict(os.environ, MEASURE_EXIT="1"), check=True, timeout=30)
    return (time.monotonic() - started) * 1000


def measure_extension_start(runs):
    """Both daemons run in one settings directory, the extension's files present only for the second."""
    config = ConfigDirectory()
    try:
        port = free_port()
        config.configure(port)
        script_directory = config.file("measure-node/")
        os.makedirs(script_directory)
        script = script_directory + "index.js"
        with open(script, "w") as target:
            target.write(EXTENSION_SCRIPT)
        without, with_extension, node_alone = [], [], []
        for _ in range(runs):
            elapsed, daemon = milliseconds_to_banner(config)
            without.append(elapsed)
            node_alone.append(node_alone_milliseconds(script, port, auth_token(port)))
            daemon.stop()

            config.add_extension(EXTENSION, EXTENSION_SCRIPT)
            elapsed, daemon = milliseconds_to_banner(config)
            with_extension.append(elapsed)
            daemon.stop()
            shutil.rmtree(config.file("extensions/"))
        medians = [statistics.median(values) for values in (without, with_extension, node_alone)]
        print(f"start to running banner: without an extension {medians[0]:.1f} ms, with a ready-signalling node "
              f"extension {medians[1]:.1f} ms, node alone to its ready request {medians[2]:.1f} ms; "
              f"extension cost beyond node's {medians[1] - medians[0] - medians[2]:+.1f} ms "
              f"(target at most +80 ms, {runs} alternating rounds)")
    finally:
        config.cleanup()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    results = [measure_once() for _ in range(runs)]
    report("first start", [first for first, _ in results])
    report("restart", [again for _, again in results])
    measure_extension_start(runs)


if __name__ == "__main__":
    main()
