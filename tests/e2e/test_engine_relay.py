"""Connections through a plain tunnel: bytes both ways, how a relay ends,
and backends that cannot be reached."""

import socket
import struct
import threading
import time

import pytest

from conftest import PATIENCE, connect, pattern, send_and_receive, sees_end, tunnel

DIAL_FAILED = "WARNING: Failed to dial to backend server: "


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.mark.parametrize("size", [1, 64 * 1024, 64 * 1024 * 1024])
def test_bytes_flow_both_ways_at_once(start_daemon, free_port, duplex_backend, size):
    down = pattern(size, 2)
    up = pattern(size, 1)
    backend = duplex_backend(down, len(up))
    port = free_port()
    start_daemon({"tunnels": [tunnel(port, backend.port)]})
    with connect(port) as client:
        got = send_and_receive(client, up, len(down))
    assert len(got) == len(down)
    assert got == down
    at_backend = backend.join()
    assert at_backend is not None and len(at_backend) == len(up)
    assert at_backend == up


def accept_one(listener, into):
    conn, _ = listener.accept()
    into.append(conn)


@pytest.fixture
def relayed(start_daemon, free_port):
    """A client connection through a tunnel, with the backend's end of it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = free_port()
    start_daemon({"tunnels": [tunnel(port, listener.getsockname()[1])]})
    accepted = []
    acceptor = threading.Thread(target=accept_one, args=(listener, accepted))
    acceptor.start()
    client = connect(port)
    acceptor.join(PATIENCE)
    assert accepted, "the tunnel did not dial the backend"
    backend = accepted[0]
    client.sendall(b"hello")
    assert backend.recv(5) == b"hello"
    yield client, backend
    for s in (client, backend, listener):
        s.close()


def test_a_client_that_ends_its_sending_side_still_gets_the_answer(relayed):
    client, backend = relayed
    client.shutdown(socket.SHUT_WR)
    assert sees_end(backend)
    # Half-close: the backend's answer after the client's end still arrives.
    backend.sendall(b"late answer")
    backend.shutdown(socket.SHUT_WR)
    client.settimeout(PATIENCE)
    got = b""
    while data := client.recv(64):
        got += data
    assert got == b"late answer"


def test_a_backend_that_closes_first_ends_the_relay(relayed):
    client, backend = relayed
    backend.sendall(b"bye")
    backend.close()
    assert client.recv(3) == b"bye"
    assert sees_end(client)


@pytest.mark.parametrize("who", ["client", "backend"])
def test_a_reset_mid_stream_leaves_the_daemon_serving(start_daemon, free_port, echo_backend, who):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port, echo_port = free_port(), free_port()
    daemon = start_daemon({"tunnels": [tunnel(port, listener.getsockname()[1]),
                                       tunnel(echo_port, echo_backend.port)]})
    client = connect(port)
    backend, _ = listener.accept()
    listener.close()
    survivor, victim = (backend, client) if who == "client" else (client, backend)
    sender = threading.Thread(target=send_and_receive,
                              args=(survivor, pattern(4 << 20, 3), 0), kwargs={"timeout": 10})
    sender.start()
    time.sleep(0.05)
    reset(victim)
    sender.join(PATIENCE)
    assert sees_end(survivor)
    survivor.close()

    assert daemon.running()
    with connect(echo_port) as fresh:
        assert send_and_receive(fresh, b"still serving", 13) == b"still serving"


def test_an_unreachable_backend_gives_one_warning_and_the_client_is_closed(
        start_daemon, free_port):
    port = free_port()
    dead = free_port()
    daemon = start_daemon({"tunnels": [tunnel(port, dead)]})
    with connect(port) as client:
        assert sees_end(client)
    assert daemon.wait_for(DIAL_FAILED + f"<127.0.0.1:{port} -> 127.0.0.1:{dead}>.")
    lines = daemon.stderr_lines()
    at = next(i for i, line in enumerate(lines) if DIAL_FAILED in line)
    assert lines[at + 1].startswith("         Error: ")
    assert "refused" in lines[at + 1]
    assert daemon.count(DIAL_FAILED) == 1


@pytest.mark.parametrize("timeout, at_least", [(1, 0.9), (-1, 0.0)])
def test_the_dial_time_limit(start_daemon, free_port, black_hole, timeout, at_least):
    port = free_port()
    daemon = start_daemon({"tunnels": [tunnel(port, black_hole, timeout=timeout)]})
    started = time.monotonic()
    with connect(port) as client:
        assert sees_end(client, timeout=30)
    waited = time.monotonic() - started
    assert daemon.wait_for(DIAL_FAILED)
    assert "time limit passed" in "\n".join(daemon.stderr_lines())
    # The limit is never cut short (the upper bound is the test's patience).
    assert waited >= at_least
