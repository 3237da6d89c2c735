"""Fault injection through the running daemon: misbehaving backends and
clients, descriptor exhaustion, and many connections in a row. After every
fault the process must still be alive and relaying on both a plain and a TLS
tunnel."""
import os
import resource
import signal
import socket
import ssl
import struct
import subprocess
import time

import pytest
from conftest import ThreadedBackend, free_ports, run_daemon, tunnel

BIN = os.environ["QUILLMERE_BIN"]
DEADLINE = 30  # seconds any single wait in these tests may take


def reset(sock):
    """Closes with RST instead of FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def recv_all(sock, timeout=DEADLINE):
    """Everything until EOF (or a reset), within the time limit."""
    sock.settimeout(timeout)
    chunks = []
    try:
        while data := sock.recv(65536):
            chunks.append(data)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


def echo(conn, stop):
    conn.settimeout(DEADLINE)
    while data := conn.recv(65536):
        conn.sendall(data)


def reset_mid_stream(conn, stop):
    conn.settimeout(DEADLINE)
    conn.recv(65536)
    conn.sendall(b"partial answer")
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def never_answer(conn, stop):
    """Reads and drops whatever comes, never writes, until the peer closes."""
    conn.settimeout(0.2)
    while not stop.is_set():
        try:
            if conn.recv(65536) == b"":
                return
        except socket.timeout:
            continue


def close_at_once(conn, stop):
    pass


def make_cert(directory):
    key, crt = directory / "server.key", directory / "server.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(crt),
                    "-subj", "/CN=localhost", "-days", "2"],
                   check=True, capture_output=True)
    return crt.read_text(), key.read_text()


def tls_tunnel(listen_port, backend_port, pem):
    """A tunnel whose listener serves `pem` (certificate and key texts)."""
    record = tunnel(listen_port, backend_port, timeout=5)
    record["listen"]["certs"] = [{"cert": "server.crt", "key": "server.key",
                                  "cert_pem": pem[0], "key_pem": pem[1]}]
    return record


def start(directory, tunnels, spare_descriptors=None):
    """quillmere --daemon running `tunnels`, once every listener accepts;
    with `spare_descriptors`, its descriptor limit is then lowered to that
    many above what it holds. (What it holds at rest grows with the number of
    workers, one per core, so no fixed limit fits every machine.)"""
    # Under AddressSanitizer freed memory waits in a quarantine, which
    # would read as growth; without one, growth is what the program keeps.
    env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, (
        os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
        "thread_local_quarantine_size_kb=0"))))
    daemon = run_daemon(BIN, {"tunnels": tunnels}, directory / "faults.json", env=env)
    daemon.wait_listening([t["listen"]["port"] for t in tunnels], DEADLINE)
    if spare_descriptors is not None:
        limit = settled_fds(daemon) + spare_descriptors
        resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (limit, limit))
    return daemon


def stop(daemon):
    """Ends the daemon as an administrator would; returns its exit status
    (0, unless a sanitizer found something on the way out)."""
    return daemon.finish(signal.SIGTERM, DEADLINE)[0]


def client_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def echo_through(port, payload=b"ping", tls=False):
    sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    if tls:
        sock = client_tls().wrap_socket(sock, server_hostname="localhost")
    with sock:
        sock.sendall(payload)
        got = b""
        while len(got) < len(payload):
            data = sock.recv(65536)
            assert data, "connection closed after %d of %d bytes" % (len(got), len(payload))
            got += data
        return got


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    directory = tmp_path_factory.mktemp("faults")
    pem = make_cert(directory)
    backends = {name: ThreadedBackend(handler) for name, handler in (
        ("echo", echo), ("reset", reset_mid_stream), ("silent", never_answer),
        ("close", close_at_once))}
    # "unused" is a port nothing listens on: the backend that refuses.
    names = ("plain", "tls", "reset", "silent", "close", "refused", "unused")
    ports = dict(zip(names, free_ports(len(names))))
    tunnels = [
        tunnel(ports["plain"], backends["echo"].port, timeout=5),
        tls_tunnel(ports["tls"], backends["echo"].port, pem),
        tunnel(ports["reset"], backends["reset"].port, timeout=5),
        tunnel(ports["silent"], backends["silent"].port, timeout=5),
        tunnel(ports["close"], backends["close"].port, timeout=5),
        tunnel(ports["refused"], ports["unused"], timeout=5),
    ]
    daemon = start(directory, tunnels)
    yield daemon, ports, backends, pem, directory
    assert stop(daemon) == 0, daemon.stderr_lines()
    for b in backends.values():
        b.close()


@pytest.fixture
def faults(world):
    daemon, ports, backends, pem, directory = world
    yield daemon, ports, backends
    # After each fault the daemon is alive and relays on both kinds of tunnel.
    assert daemon.running(), daemon.stderr_lines()
    assert echo_through(ports["plain"], b"still plain") == b"still plain"
    assert echo_through(ports["tls"], b"still tls", tls=True) == b"still tls"


def wait_for(predicate, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    pytest.fail("timed out waiting for " + what)


def test_backend_refuses(faults):
    daemon, ports, _ = faults
    with socket.create_connection(("127.0.0.1", ports["refused"]), timeout=DEADLINE) as c:
        assert recv_all(c) == b""
    assert daemon.wait_for("Failed to dial to backend server", DEADLINE), daemon.stderr_lines()


def test_backend_resets_mid_stream(faults):
    _, ports, _ = faults
    with socket.create_connection(("127.0.0.1", ports["reset"]), timeout=DEADLINE) as c:
        c.sendall(b"request")
        # What arrived before the reset may be relayed; then the client sees the end.
        assert recv_all(c) in (b"", b"partial answer")


def test_backend_never_answers_and_client_gives_up(faults):
    _, ports, backends = faults
    silent = backends["silent"]
    before = silent.ended
    with socket.create_connection(("127.0.0.1", ports["silent"]), timeout=DEADLINE) as c:
        c.sendall(b"anyone there?")
        wait_for(lambda: silent.accepted > before, "the backend connection")
        c.settimeout(0.5)
        with pytest.raises(socket.timeout):
            c.recv(1)
    # The client's end closes the backend connection too.
    wait_for(lambda: silent.ended > before, "the backend connection to close")


def test_backend_closes_at_once(faults):
    _, ports, _ = faults
    with socket.create_connection(("127.0.0.1", ports["close"]), timeout=DEADLINE) as c:
        c.sendall(b"hello")
        assert recv_all(c) == b""


def test_client_resets_mid_stream(faults):
    _, ports, backends = faults
    echo_backend = backends["echo"]
    before = echo_backend.ended
    for tls in (False, True):
        sock = socket.create_connection(("127.0.0.1", ports["tls" if tls else "plain"]),
                                        timeout=DEADLINE)
        if tls:
            sock = client_tls().wrap_socket(sock, server_hostname="localhost")
        sock.sendall(b"x" * 20000)
        reset(sock)
    wait_for(lambda: echo_backend.ended >= before + 2, "both backend connections to close")


def test_client_half_closes(faults):
    """The client's end is passed on; the echo still comes back, then the end."""
    _, ports, _ = faults
    with socket.create_connection(("127.0.0.1", ports["plain"]), timeout=DEADLINE) as c:
        c.sendall(b"request")
        c.shutdown(socket.SHUT_WR)
        assert recv_all(c) == b"request"


def test_client_never_finishes_handshake(faults):
    """A stalled handshake holds only its own connection; others are served meanwhile."""
    _, ports, _ = faults
    silent = socket.create_connection(("127.0.0.1", ports["tls"]), timeout=DEADLINE)
    partial = socket.create_connection(("127.0.0.1", ports["tls"]), timeout=DEADLINE)
    # The first bytes of a TLS record header of a ClientHello, and no more.
    partial.sendall(b"\x16\x03\x01\x02")
    try:
        for i in range(3):
            payload = b"served %d" % i
            assert echo_through(ports["tls"], payload, tls=True) == payload
    finally:
        silent.close()
        partial.close()


@pytest.mark.parametrize("garbage", [
    b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
    b"\x16\x03\x01\xff\xff" + b"\x00" * 64,  # a handshake record longer than sent
    b"\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00",  # a truncated ClientHello
    bytes(range(256)) * 8,
], ids=["http", "long-record", "short-hello", "binary"])
def test_client_sends_garbage_instead_of_client_hello(faults, garbage):
    _, ports, _ = faults
    with socket.create_connection(("127.0.0.1", ports["tls"]), timeout=DEADLINE) as c:
        try:
            c.sendall(garbage)
            c.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the daemon may already have answered with an alert and closed
        reply = recv_all(c)
    # At most a TLS alert comes back, never the garbage relayed from the backend.
    assert garbage not in reply
    assert len(reply) < 64


def test_descriptor_exhaustion(tmp_path):
    """Connections beyond the descriptor limit fail alone; the daemon serves again after."""
    backend = ThreadedBackend(never_answer)
    [port] = free_ports(1)
    daemon = start(tmp_path, [tunnel(port, backend.port, timeout=5)], spare_descriptors=40)
    held = []
    try:
        for _ in range(120):
            try:
                held.append(socket.create_connection(("127.0.0.1", port), timeout=DEADLINE))
            except OSError:
                break
        wait_for(lambda: daemon.count("Failed to build connect from client")
                 or daemon.count("Failed to dial to backend server"),
                 "a warning about the exhausted descriptors")
        assert daemon.running(), daemon.stderr_lines()
        for s in held:
            s.close()
        held.clear()
        # With the descriptors free again, new connections are relayed.
        wait_for(lambda: _relays(port, backend), "the daemon to serve again")
    finally:
        for s in held:
            s.close()
        stop(daemon)
        backend.close()


def _relays(port, backend):
    before = backend.accepted
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
            c.sendall(b"x")
            end = time.monotonic() + 2
            while time.monotonic() < end:
                if backend.accepted > before:
                    return True
                time.sleep(0.02)
    except OSError:
        pass
    return False


def run_connections(port, count, tls=False, seconds=600):
    """`count` echo round trips, one connection each; bounded in time as well."""
    end = time.monotonic() + seconds
    for i in range(count):
        assert time.monotonic() < end, "only %d of %d connections in %ds" % (i, count, seconds)
        payload = b"%d" % i
        assert echo_through(port, payload, tls=tls) == payload


def settled_fds(daemon, limit=None):
    """The descriptor count once closing connections have released theirs:
    at or below `limit`, or else unchanged over half a second."""
    end = time.monotonic() + DEADLINE
    count = daemon.open_descriptors()
    while time.monotonic() < end:
        if limit is not None and count <= limit:
            break
        time.sleep(0.5)
        previous, count = count, daemon.open_descriptors()
        if limit is None and count == previous:
            break
    return count


@pytest.mark.parametrize("tls,count", [(False, 10000), (True, 2000)], ids=["plain", "tls"])
def test_many_connections_leak_nothing(world, tls, count):
    daemon, ports, _, _, _ = world
    port = ports["tls" if tls else "plain"]
    run_connections(port, 300, tls)  # warm-up: worker buffers and allocator caches
    fds_before = settled_fds(daemon)
    kinds_before = daemon.descriptor_kinds()
    rss_before = daemon.rss_kib()

    run_connections(port, count, tls)

    fds_after = settled_fds(daemon, fds_before)
    rss_after = daemon.rss_kib()
    kinds_after = daemon.descriptor_kinds()
    grown = {kind: n - kinds_before.get(kind, 0) for kind, n in kinds_after.items()
             if n > kinds_before.get(kind, 0)}
    # Each worker keeps the copy pipes it no longer needs in a pool for the
    # next relay; a moment with more bytes in flight than the warm-up saw may
    # leave one more pipe there. A pipe lost with a connection would leave
    # far more than one pipe per worker after this many.
    pipes = grown.pop("pipe", 0)
    assert not grown, (kinds_before, kinds_after)
    assert pipes <= 2 * len(os.sched_getaffinity(daemon.pid)), (fds_before, fds_after)
    # Allocator caches may grow a little; a leak of 1 KiB per plain or 4 KiB
    # per TLS connection (an SSL object is larger) would exceed this.
    assert rss_after - rss_before < 6 * 1024, (rss_before, rss_after)
    assert daemon.running()
