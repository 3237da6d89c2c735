"""A backend name whose DNS server never answers holds up only its own
tunnel. The test runs the daemon, its backend and its clients in private
mount and network namespaces, where /etc/resolv.conf names a server on
127.0.0.1 that receives queries and never answers."""
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

DEAD_NAME = "dead.quillmere.test"
# Clients of the tunnel with the dead name: enough that every worker has some.
WAITING = 8


def test_a_silent_dns_server_delays_only_its_own_tunnel(quillmere_bin):
    if os.getuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare(1) for private namespaces")
    r = subprocess.run(["unshare", "--mount", "--net", sys.executable, __file__, quillmere_bin],
                       capture_output=True, text=True, timeout=300, cwd=os.path.dirname(__file__))
    assert r.returncode == 0, r.stdout + r.stderr
    result = json.loads(r.stdout)
    # Every connection of the tunnel whose name resolves was served at once,
    # while the other's look-ups were still waiting.
    assert result["served"] == result["tried"] == 14
    assert result["pending_while_served"] == WAITING
    # The waiting ones ended at their own time limit, with today's message.
    assert result["closed"] == WAITING
    assert result["lookup_timeouts"] == WAITING, result["stderr"]
    assert not any("localhost" in line for line in result["stderr"])


def scenario(quillmere_bin):
    """Runs inside the namespaces; prints what it saw as JSON."""
    from conftest import Daemon, EchoBackend, free_ports, tunnel

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    workdir = tempfile.mkdtemp(prefix="qm-dns-")
    resolv = os.path.join(workdir, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\n")
    subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
    # Queries arrive here and are never answered.
    silent_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent_udp.bind(("127.0.0.1", 53))
    silent_tcp = socket.socket()
    silent_tcp.bind(("127.0.0.1", 53))
    silent_tcp.listen(16)

    backend = EchoBackend()
    slow_port, quick_port = free_ports(2)
    config = {"tunnels": [tunnel(slow_port, backend.port, backend_address=DEAD_NAME, timeout=20),
                          tunnel(quick_port, backend.port, backend_address="localhost",
                                 timeout=8)]}
    path = os.path.join(workdir, "config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    daemon = Daemon([quillmere_bin, "--daemon", "--mono", "--config", path], path,
                    preexec_fn=end_with_parent)
    try:
        assert daemon.wait_for("Start successfully.")
        result = observe(daemon, slow_port, quick_port)
    finally:
        daemon.kill()
        backend.close()
        shutil.rmtree(workdir, ignore_errors=True)
    print(json.dumps(result))


def end_with_parent():
    """The daemon gets SIGKILL when the scenario's process ends, however it
    ends: nothing outlives the namespaces' test."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def observe(daemon, slow_port, quick_port):
    from conftest import connect, send_and_receive

    waiting = [connect(slow_port) for _ in range(WAITING)]
    for client in waiting:
        client.settimeout(60)
    time.sleep(0.5)  # let their look-ups start
    served = 0
    for _ in range(14):
        with connect(quick_port) as client:
            served += send_and_receive(client, b"quick", 5, timeout=30) == b"quick"
    pending = 0
    for client in waiting:
        client.setblocking(False)
        try:
            pending += client.recv(1) != b""
        except BlockingIOError:
            pending += 1
        client.setblocking(True)
    closed = 0
    for client in waiting:
        try:
            closed += client.recv(1) == b""
        except OSError:
            pass
        client.close()
    # Repeats of one warning beyond a few a second are reported as a count.
    deadline = time.monotonic() + 60
    while timeouts_reported(daemon.stderr_lines()) < WAITING and time.monotonic() < deadline:
        time.sleep(0.1)
    _, _, stderr = daemon.finish(signal.SIGTERM)
    return {"tried": 14, "served": served, "pending_while_served": pending, "closed": closed,
            "stderr": stderr, "lookup_timeouts": timeouts_reported(stderr)}


def timeouts_reported(lines):
    """Look-ups of the dead name that ran out of time: each shown with its
    error line, or counted in a report of suppressed repeats."""
    shown = sum(f"lookup {DEAD_NAME}: time limit passed" in line for line in lines)
    prefix = "WARNING: Suppressed "
    counted = sum(int(line[len(prefix):].split()[0]) for line in lines
                  if line.startswith(prefix) and DEAD_NAME in line)
    return shown + counted


if __name__ == "__main__":
    scenario(sys.argv[1])
