"""Many connections at once, and a daemon that runs out of descriptors."""

import os
import resource
import selectors
import socket
import time

import pytest

from conftest import PATIENCE, connect, pattern, send_and_receive, tunnel

ACCEPT_FAILED = "WARNING: Failed to build connect from client: "
DIAL_FAILED = "WARNING: Failed to dial to backend server: "


def raise_own_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def echo_all(port, payloads, on_all_echoed, timeout=300):
    """Opens one connection per payload at once, sends each payload and reads
    its echo, all concurrently. Calls `on_all_echoed` while every connection
    is still open; returns what each connection received."""
    sel = selectors.DefaultSelector()
    received = [bytearray() for _ in payloads]
    sent = [0] * len(payloads)
    socks = []
    for i in range(len(payloads)):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, i)
        socks.append(s)
    unfinished = len(payloads)
    deadline = time.monotonic() + timeout
    try:
        while unfinished and time.monotonic() < deadline:
            for key, events in sel.select(timeout=0.5):
                i, s = key.data, key.fileobj
                try:
                    if events & selectors.EVENT_WRITE and sent[i] < len(payloads[i]):
                        sent[i] += s.send(payloads[i][sent[i]:])
                        if sent[i] == len(payloads[i]):
                            sel.modify(s, selectors.EVENT_READ, i)
                    if events & selectors.EVENT_READ:
                        data = s.recv(65536)
                        received[i] += data
                        if not data or len(received[i]) >= len(payloads[i]):
                            sel.unregister(s)
                            unfinished -= 1
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    sel.unregister(s)
                    unfinished -= 1
        on_all_echoed()
    finally:
        for s in socks:
            s.close()
        sel.close()
    return received


def echo_tunnel_for(count, start_daemon, free_port, echo_backend):
    """A daemon with one tunnel to the echo backend, serving, and room in this
    process for `count` connections: (daemon, port)."""
    # Client and echo ends of every connection live in this process.
    if raise_own_descriptor_limit() < 2 * count + 256:
        pytest.skip("the descriptor limit is too low for this test")
    port = free_port()
    daemon = start_daemon({"tunnels": [tunnel(port, echo_backend.port)]})
    with connect(port) as probe:
        assert send_and_receive(probe, b"ready", 5) == b"ready"
    return daemon, port


def test_2000_concurrent_connections_on_a_fixed_number_of_threads(start_daemon, free_port,
                                                                  echo_backend):
    count = 2000
    daemon, port = echo_tunnel_for(count, start_daemon, free_port, echo_backend)
    threads_at_start = daemon.threads()

    payloads = [pattern(2048 + (i * 37) % 4096, i) for i in range(count)]
    threads_under_load = []
    received = echo_all(port, payloads, lambda: threads_under_load.append(daemon.threads()))
    threads_at_rest = daemon.threads()
    wrong = [i for i in range(count) if received[i] != payloads[i]]
    assert not wrong, f"{len(wrong)} connections got wrong bytes, first {wrong[:5]}"
    assert echo_backend.accepted >= count + 1
    assert threads_under_load == [threads_at_rest]
    # The reload service's thread starts just after the start message, so it
    # may be missing from the first count; nothing else may come.
    assert threads_at_start <= threads_at_rest <= threads_at_start + 1
    assert daemon.running()


@pytest.mark.skipif(bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS")),
                    reason="a sanitizer's allocator keeps freed memory its own way")
def test_memory_of_a_peak_of_connections_goes_back_once_they_close(start_daemon, free_port,
                                                                   echo_backend):
    count = 3000
    daemon, port = echo_tunnel_for(count, start_daemon, free_port, echo_backend)
    before = daemon.rss_kib()
    at_peak = []
    payloads = [pattern(1024, i) for i in range(count)]
    received = echo_all(port, payloads, lambda: at_peak.append(daemon.rss_kib()))
    assert received == payloads
    peak = at_peak[0]
    # Without giving memory back the process would stay at its peak for good.
    assert peak - before > 8 * 1024, f"no peak to speak of: {before} KiB, then {peak} KiB"
    deadline = time.monotonic() + 10
    while daemon.rss_kib() - before > (peak - before) / 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    after = daemon.rss_kib()
    assert after - before <= (peak - before) / 2, \
        f"{before} KiB before, {peak} KiB at the peak, still {after} KiB 10 s after"


def settled_descriptors(daemon):
    """The daemon's descriptor count once it stops changing."""
    last, same = -1, 0
    deadline = time.monotonic() + PATIENCE
    while same < 5 and time.monotonic() < deadline:
        now = daemon.open_descriptors()
        same = same + 1 if now == last else 0
        last = now
        time.sleep(0.05)
    return last


def free_below(daemon, limit):
    """Descriptor numbers below `limit` that the daemon could still open,
    once its count stops changing."""
    settled_descriptors(daemon)
    taken = sum(int(fd) < limit for fd in os.listdir(f"/proc/{daemon.pid}/fd"))
    return limit - taken


def accept_queue(port):
    """Connections waiting to be accepted on the IPv4 listener of `port` (for a
    listening socket the kernel shows that count as its receive queue)."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    raise AssertionError(f"nothing listens on port {port}")


def drained(port):
    """Whether, within PATIENCE, the listener's queue emptied."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        if accept_queue(port) == 0:
            return True
        time.sleep(0.05)
    return False


def test_running_out_of_descriptors_warns_at_a_bounded_rate_and_recovers(
        start_daemon, free_port, echo_backend):
    port = free_port()
    daemon = start_daemon({"tunnels": [tunnel(port, echo_backend.port)]})
    with connect(port) as probe:
        assert send_and_receive(probe, b"ready", 5) == b"ready"
    # Room for exactly ten relays of idle connections (a client and a
    # backend descriptor each); later clients wait in the listen queue.
    limit = settled_descriptors(daemon) + 20
    resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (limit, limit))
    held = [connect(port) for _ in range(30)]
    try:
        # Whichever runs out first, an accept or a dial, says so.
        assert daemon.wait_for("Too many open files")
        def warnings():
            return daemon.count(ACCEPT_FAILED) + daemon.count(DIAL_FAILED)

        before = warnings()
        time.sleep(3)
        # The pause after a failed accept doubles up to a second: a handful
        # of warnings, where accepting again at once would print thousands.
        # (A client accepted with the last free descriptor fails to dial and
        # is closed: a warning or two per waiting client, no more.)
        assert warnings() - before <= 15 + len(held)
        assert daemon.running()
    finally:
        for s in held:
            s.close()
    # The clients that waited in the queue are accepted (and dialled for)
    # after they left; one arriving before they are done could be accepted
    # with the last free descriptor and find none left to dial with. Then
    # there is room for a client and its backend. (The workers' pools may
    # keep the pipes they made meanwhile, one worker per CPU; a worker with
    # no pipe and no descriptor left for one copies without.)
    assert drained(port)
    assert free_below(daemon, limit) >= 2
    with connect(port) as fresh:
        assert send_and_receive(fresh, b"serving again", 13) == b"serving again"
    assert daemon.running()


def test_idle_connections_hold_no_pipes(start_daemon, free_port, echo_backend):
    """Once their bytes have gone through, idle plain connections keep only
    their two sockets each: copy pipes are held while data is in flight."""
    port = free_port()
    daemon = start_daemon({"tunnels": [tunnel(port, echo_backend.port)]})
    baseline = daemon.open_descriptors()
    conns = []
    try:
        for i in range(100):
            c = connect(port)
            conns.append(c)
            payload = pattern(2048, i)
            assert send_and_receive(c, payload, len(payload)) == payload
        held = daemon.open_descriptors() - baseline
        # Two sockets per pair plus a bounded pool of idle pipes per worker.
        assert held <= 2 * len(conns) + 2 * 64 * os.cpu_count(), held
        assert held < 3 * len(conns), held
    finally:
        for c in conns:
            c.close()
