"""Measures a daemon of an empty share: the time from its start to the first served HTTP request, and
its resident memory once idle. Not a test; run by hand against a binary:

    TORVANED=build/release/daemon/torvaned python3 tests/e2e/measure_startup.py [runs]
"""

import socket
import statistics
import sys
import time

from torvaned_harness import ConfigDirectory, Daemon, free_port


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


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    results = [measure_once() for _ in range(runs)]
    report("first start", [first for first, _ in results])
    report("restart", [again for _, again in results])


if __name__ == "__main__":
    main()
