"""How connections begin and end under the daemon's guard: the TLS handshake
before the dial, half-close, aborts passed on as resets, keep-alive, the idle
and connection limits and the graceful stop. Real processes and peers; the
time limits are small, and every check allows far more time than it needs."""

import ctypes
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

from conftest import PATIENCE, ca_list, connect, free_ports, pair, pattern, sees_end, tunnel


def reset(sock):
    """Closes with a TCP reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def ending(sock, timeout=PATIENCE):
    """Reads until the connection ends: "eof" for a clean end, "reset" for a
    reset, "open" when nothing ended within `timeout`. Returns (how, bytes)."""
    sock.settimeout(timeout)
    got = bytearray()
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return "eof", bytes(got)
            got += data
    except ConnectionResetError:
        return "reset", bytes(got)
    except socket.timeout:
        return "open", bytes(got)


class Listener:
    """A backend that accepts and keeps every connection, in a thread."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self._arrived = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(PATIENCE)
            with self._arrived:
                self.accepted.append(conn)
                self._arrived.notify_all()

    def wait(self, count, timeout=PATIENCE):
        """The `count`th accepted connection, or None after `timeout`."""
        with self._arrived:
            self._arrived.wait_for(lambda: len(self.accepted) >= count, timeout)
            return self.accepted[count - 1] if len(self.accepted) >= count else None

    def close(self):
        self.sock.close()
        for conn in self.accepted:
            conn.close()


@pytest.fixture
def listener():
    made = Listener()
    yield made
    made.close()


def server_tls(material):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(material.server[0]), str(material.server[1]))
    return ctx


def client_tls(material, cert=None, version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(material.ca))
    if cert:
        ctx.load_cert_chain(str(cert[0]), str(cert[1]))
    if version:
        ctx.minimum_version = ctx.maximum_version = version
    return ctx


class TlsHalfCloser:
    """A TLS client over memory buffers, so that it can send its close_notify
    and go on reading (Python's SSLSocket cannot)."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.sock.settimeout(PATIENCE)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._feed()
        self._flush()

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _feed(self):
        data = self.sock.recv(65536)
        if data:
            self.incoming.write(data)
        else:
            self.incoming.write_eof()
        return data

    def send(self, data):
        self.tls.write(data)
        self._flush()

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass  # sent; the peer's own close_notify comes later
        self._flush()

    def read_to_end(self):
        """Everything until the peer's close_notify: (bytes, ended cleanly)."""
        got = bytearray()
        while True:
            try:
                data = self.tls.read(65536)
            except ssl.SSLWantReadError:
                if not self._feed():
                    return bytes(got), False
                continue
            except ssl.SSLZeroReturnError:
                return bytes(got), True
            except ssl.SSLError:
                return bytes(got), False
            if not data:
                return bytes(got), True
            got += data


class AnswerAfterEnd:
    """A backend that reads a request until the client's clean end, then sends
    `answer` followed by the request and ends cleanly itself (over TLS when
    given a context: close_notify both ways)."""

    def __init__(self, answer, tls=None):
        self.answer = answer
        self.tls = tls
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.settimeout(PATIENCE)
        if self.tls:
            conn = self.tls.wrap_socket(conn, server_side=True)
        with conn:
            request = bytearray()
            while data := conn.recv(65536):
                request += data
            self.requests.append(bytes(request))
            conn.sendall(self.answer + request)
            if self.tls:
                conn.unwrap()

    def close(self):
        self.sock.close()


def tls_listen(port, material, **extra):
    side = {"address": "127.0.0.1", "port": port, "certs": [pair(material.server)]}
    side.update(extra)
    return side


def record(listen, backend_port, **connect):
    side = {"address": "127.0.0.1", "port": backend_port, "timeout": 10}
    side.update(connect)
    return {"listen": listen, "connect": side}


# Handshake first --------------------------------------------------------------

def test_a_silent_or_slow_client_on_a_tls_listener_never_reaches_the_backend(
        start_daemon, free_port, tls_material, listener):
    port = free_port()
    start_daemon({"tunnels": [record(tls_listen(port, tls_material, **{"handshake-timeout": 2}),
                                     listener.port)]})
    started = time.monotonic()
    silent = connect(port)
    slow = connect(port)
    slow.sendall(b"\x16\x03\x01\x02")  # the start of a ClientHello, and no more
    assert sees_end(silent)
    assert sees_end(slow)
    # Never cut short: the time limit is 2 s (the upper bound is the test's patience).
    assert time.monotonic() - started >= 1.5
    assert not listener.accepted

    # A client that completes its handshake is relayed.
    with client_tls(tls_material).wrap_socket(connect(port), server_hostname="localhost") as c:
        c.sendall(b"hello")
        backend = listener.wait(1)
        assert backend is not None and backend.recv(5) == b"hello"


@pytest.mark.parametrize("cert", [None, "stranger"])
def test_a_failed_client_certificate_check_opens_no_backend_connection(
        start_daemon, free_port, tls_material, listener, cert):
    m = tls_material
    port = free_port()
    listen = tls_listen(port, m, **{"client-auth": "required"}, **ca_list(m.ca))
    start_daemon({"tunnels": [record(listen, listener.port)]})
    chosen = {None: None, "stranger": m.stranger}[cert]
    with pytest.raises((ssl.SSLError, OSError)):
        with client_tls(m, chosen).wrap_socket(connect(port), server_hostname="localhost") as c:
            # TLS 1.3 reports the refusal on the first read.
            c.sendall(b"let me in")
            if not c.recv(1):
                raise ConnectionError("closed")
    with client_tls(m, m.client).wrap_socket(connect(port), server_hostname="localhost") as c:
        c.sendall(b"me")
        backend = listener.wait(1)
        assert backend is not None and backend.recv(2) == b"me"
    assert len(listener.accepted) == 1


# Half-close -------------------------------------------------------------------

ANSWER = pattern(3 * 1024 * 1024 + 5, 16)


@pytest.mark.parametrize("client_side", ["plain", "tls"])
@pytest.mark.parametrize("backend_side", ["plain", "tls"])
def test_a_client_that_half_closes_receives_the_whole_answer(
        start_daemon, free_port, tls_material, client_side, backend_side):
    m = tls_material
    backend = AnswerAfterEnd(ANSWER, server_tls(m) if backend_side == "tls" else None)
    port = free_port()
    listen = (tls_listen(port, m) if client_side == "tls"
              else {"address": "127.0.0.1", "port": port})
    connect_extra = ca_list(m.ca) if backend_side == "tls" else {}
    start_daemon({"tunnels": [record(listen, backend.port, tls=backend_side == "tls",
                                     **connect_extra)]})
    request = b"GET /whole-answer\r\n" + pattern(200_000, 17)
    try:
        if client_side == "plain":
            with connect(port) as c:
                c.sendall(request)
                c.shutdown(socket.SHUT_WR)
                how, got = ending(c)
            assert how == "eof"
        else:
            half = TlsHalfCloser(connect(port), client_tls(m))
            half.send(request)
            half.close_notify()
            got, clean = half.read_to_end()
            half.sock.close()
            assert clean, "the answer did not end with close_notify"
        assert len(got) == len(ANSWER) + len(request)
        assert got == ANSWER + request
        assert backend.requests == [request]
    finally:
        backend.close()


@pytest.mark.parametrize("tls_version", ["TLSv1_2", "TLSv1_3"])
def test_a_backend_that_ends_first_still_receives_the_clients_rest(
        start_daemon, free_port, tls_material, listener, tls_version):
    m = tls_material
    port = free_port()
    start_daemon({"tunnels": [record(tls_listen(port, m), listener.port)]})
    ctx = client_tls(m, version=getattr(ssl.TLSVersion, tls_version))
    half = TlsHalfCloser(connect(port), ctx)
    half.send(b"first")
    backend = listener.wait(1)
    assert backend.recv(5) == b"first"
    backend.sendall(b"greeting")
    backend.shutdown(socket.SHUT_WR)
    got, clean = half.read_to_end()
    assert (got, clean) == (b"greeting", True)
    rest = pattern(1 << 20, 18)
    half.send(rest)
    half.close_notify()
    how, received = ending(backend)
    assert how == "eof"
    assert received == rest
    half.sock.close()


@pytest.mark.parametrize("leaving", ["fin", "reset"])
def test_a_pair_whose_client_left_its_last_bytes_with_a_deaf_backend_is_cut(
        start_daemon, free_port, listener, leaving):
    """With "fin" the client's bytes fit in the buffers and its end is passed
    on; with "reset" it pushed until nothing more fitted, so its last bytes
    wait in the daemon, and then it aborted. (A client whose end is stuck
    behind its own unsent bytes is seen only once its kernel gives up, which
    keep-alive then turns into a reset.)"""
    port = free_port()
    listen = {"address": "127.0.0.1", "port": port, "close-timeout": 2}
    start_daemon({"tunnels": [record(listen, listener.port)]})
    client = connect(port)
    backend = listener.wait(1)
    assert backend is not None
    client.setblocking(False)
    # The daemon moves the client's first bytes after this moment. Its last
    # move is not timed by the client's last send: the client's kernel can go
    # on taking bytes for a while after the daemon stopped moving them.
    first_sent = time.monotonic()
    if leaving == "fin":
        client.send(bytes(1000))
        client.close()
    else:
        # Send until nothing more fits for a second: the backend never reads.
        chunk = bytes(65536)
        last_sent = first_sent
        deadline = first_sent + PATIENCE
        while time.monotonic() - last_sent < 1 and time.monotonic() < deadline:
            try:
                client.send(chunk)
                last_sent = time.monotonic()
            except BlockingIOError:
                time.sleep(0.05)
        reset(client)
    # The daemon gives up once close-timeout passed without progress, and
    # tells the backend with a reset.
    assert wait_for_reset_without_reading(backend) == "reset"
    assert time.monotonic() - first_sent >= 1.5


def wait_for_reset_without_reading(sock, timeout=PATIENCE):
    """Whether the connection was reset, seen without reading its data."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            return "reset"
        time.sleep(0.1)
    return "open"


# Aborts -----------------------------------------------------------------------

@pytest.mark.parametrize("client_side,how", [("plain", "reset"), ("tls", "reset"),
                                             ("tls", "no close_notify")])
def test_a_client_abort_reaches_the_backend_as_a_reset(
        start_daemon, free_port, tls_material, listener, client_side, how):
    m = tls_material
    port = free_port()
    listen = (tls_listen(port, m) if client_side == "tls"
              else {"address": "127.0.0.1", "port": port})
    start_daemon({"tunnels": [record(listen, listener.port)]})
    conn = connect(port)
    if client_side == "tls":
        conn = client_tls(m).wrap_socket(conn, server_hostname="localhost")
    conn.sendall(b"partial upload")
    backend = listener.wait(1)
    assert backend.recv(14) == b"partial upload"
    if how == "reset":
        reset(conn)
    else:
        # The TCP connection ends cleanly, the TLS session does not
        # (Python's SSLSocket sends no close_notify here).
        conn.shutdown(socket.SHUT_RDWR)
        conn.close()
    assert ending(backend)[0] == "reset"


def test_a_backend_reset_reaches_the_client_as_a_reset(start_daemon, free_port, listener):
    port = free_port()
    start_daemon({"tunnels": [tunnel(port, listener.port)]})
    with connect(port) as c:
        c.sendall(b"x")
        backend = listener.wait(1)
        assert backend.recv(1) == b"x"
        reset(backend)
        assert ending(c)[0] == "reset"


# Keep-alive -------------------------------------------------------------------

def keepalive_timers(local_port=None, remote_port=None):
    """What `ss` shows of established sockets with that local or remote port."""
    flt = ["sport", "=", f":{local_port}"] if local_port else ["dport", "=", f":{remote_port}"]
    return subprocess.run(["ss", "-tnoH", "state", "established", *flt],
                          capture_output=True, text=True, check=True).stdout


@pytest.mark.parametrize("listen_ka,connect_ka,accepted_on,dialled_on", [
    (None, None, True, True), (0, None, False, True), (None, 0, True, False)])
def test_keepalive_is_on_by_default_on_both_sockets(start_daemon, free_port, listener, listen_ka,
                                                     connect_ka, accepted_on, dialled_on):
    port = free_port()
    listen = {"address": "127.0.0.1", "port": port}
    if listen_ka is not None:
        listen["keepalive"] = listen_ka
    extra = {} if connect_ka is None else {"keepalive": connect_ka}
    start_daemon({"tunnels": [record(listen, listener.port, **extra)]})
    with connect(port) as c:
        c.sendall(b"k")
        backend = listener.wait(1)
        assert backend.recv(1) == b"k"
        # The backend connection gets keep-alive once it has lasted a second.
        time.sleep(1.5)
        accepted = keepalive_timers(local_port=port)
        dialled = keepalive_timers(remote_port=listener.port)
    assert ("keepalive" in accepted) == accepted_on, accepted
    assert ("keepalive" in dialled) == dialled_on, dialled


CLONE_NEWNET = 0x40000000


def join_netns(name):
    """Moves the calling thread (or a child before exec) into a namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def in_netns(name, fn):
    """fn() run by a thread inside the namespace: the sockets it makes live there."""
    result = {}

    def run():
        join_netns(name)
        result["value"] = fn()

    worker = threading.Thread(target=run)
    worker.start()
    worker.join(PATIENCE)
    return result["value"]


@pytest.fixture
def netns():
    """A network namespace of the test's own with its loopback up; removed
    after, with every firewall rule made in it."""
    if os.geteuid() != 0:
        pytest.skip("a network namespace needs root")
    for tool in ("ip", "iptables"):
        assert shutil.which(tool), f"{tool} is missing: run scripts/install-deps"
    name = f"qm-keepalive-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)


@pytest.mark.parametrize("vanishing", ["client", "backend"])
def test_a_vanished_peer_is_detected_and_its_pair_closed(start_daemon, netns, vanishing):
    """The peer's packets are dropped from one moment on (power loss, a NAT
    that forgot the connection): no FIN, no reset. Everything runs on the
    loopback of a namespace made for the test, where the DROP rule lives."""
    keepalive = 2
    backend, port = in_netns(netns, lambda: (Listener(), free_ports(1)[0]))
    try:
        listen = {"address": "127.0.0.1", "port": port, "keepalive": keepalive}
        start_daemon({"tunnels": [record(listen, backend.port, keepalive=keepalive)]},
                     preexec_fn=lambda: join_netns(netns))
        client = in_netns(netns, lambda: connect(port))
        client.settimeout(PATIENCE)
        client.sendall(b"hi")
        conn = backend.wait(1)
        assert conn is not None and conn.recv(2) == b"hi"
        conn.sendall(b"ho")
        assert client.recv(2) == b"ho"

        gone = client.getsockname()[1] if vanishing == "client" else backend.port
        for direction in ("--sport", "--dport"):
            subprocess.run(["ip", "netns", "exec", netns, "iptables", "-w", "-A", "OUTPUT",
                            "-p", "tcp", direction, str(gone), "-j", "DROP"], check=True)
        survivor = conn if vanishing == "client" else client
        started = time.monotonic()
        assert ending(survivor, timeout=keepalive + 60)[0] == "reset"
        assert time.monotonic() - started <= keepalive + 60
        client.close()
    finally:
        backend.close()


# Idle and connection limits ---------------------------------------------------

def test_an_idle_pair_is_closed_and_a_busy_one_is_not(start_daemon, free_port, echo_backend):
    port = free_port()
    listen = {"address": "127.0.0.1", "port": port, "idle-timeout": 2}
    start_daemon({"tunnels": [record(listen, echo_backend.port)]})
    with connect(port) as idle, connect(port) as busy:
        busy.settimeout(PATIENCE)
        started = time.monotonic()
        # One byte each way every 0.2 s for 5 s: never 2 s of silence.
        while time.monotonic() - started < 5:
            busy.sendall(b"b")
            assert busy.recv(1) == b"b"
            time.sleep(0.2)
        assert sees_end(idle)
        busy.sendall(b"still")
        assert busy.recv(5) == b"still"


def test_at_the_connection_limit_new_clients_wait_and_are_served_later(
        start_daemon, free_port, echo_backend):
    port = free_port()
    listen = {"address": "127.0.0.1", "port": port, "max-connections": 2}
    start_daemon({"tunnels": [record(listen, echo_backend.port)]})
    first, second = connect(port), connect(port)
    for c in (first, second):
        c.settimeout(PATIENCE)
        c.sendall(b"in")
        assert c.recv(2) == b"in"
    # The third waits in the listen backlog: connected, but not relayed.
    third = connect(port)
    third.sendall(b"wait")
    third.settimeout(1.5)
    with pytest.raises(socket.timeout):
        third.recv(4)
    assert echo_backend.accepted == 2
    first.close()
    third.settimeout(PATIENCE)
    assert third.recv(4) == b"wait"
    assert echo_backend.accepted == 3
    second.close()
    third.close()


# Graceful stop ----------------------------------------------------------------

class Source:
    """A backend that sends `data` to its one client and then ends cleanly."""

    def __init__(self, data):
        self.data = data
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.sendall(self.data)


def test_a_graceful_stop_lets_a_transfer_finish_then_exits(start_daemon, free_port):
    data = pattern(24 * 1024 * 1024, 19)
    source = Source(data)
    port = free_port()
    daemon = start_daemon({"stop-timeout": 50, "tunnels": [tunnel(port, source.port)]})
    client = connect(port)
    client.settimeout(PATIENCE)
    got = bytearray(client.recv(65536))
    daemon.proc.send_signal(signal.SIGTERM)
    # No new connection is accepted once the stop began. (A probe that got in
    # before resets at once, so that it holds nothing up.)
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        try:
            reset(socket.create_connection(("127.0.0.1", port), timeout=1))
        except OSError:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the listener still accepts")
    assert daemon.running()
    while piece := client.recv(262144):
        got += piece
        time.sleep(0.02)  # a slow reader: the transfer outlasts the signal
    client.close()
    assert len(got) == len(data) and got == data
    status, out, err = daemon.finish()
    assert status == 0
    assert out.endswith("\n") and out.strip() == ""


@pytest.mark.parametrize("stop_timeout", [None, 2])
def test_a_stop_cuts_open_pairs_with_a_reset(start_daemon, free_port, listener, stop_timeout):
    port = free_port()
    config = {"tunnels": [tunnel(port, listener.port)]}
    if stop_timeout is not None:
        config["stop-timeout"] = stop_timeout
    daemon = start_daemon(config)
    with connect(port) as c:
        c.sendall(b"x")
        backend = listener.wait(1)
        assert backend.recv(1) == b"x"
        started = time.monotonic()
        status, out, _ = daemon.finish(signal.SIGTERM)
        assert status == 0 and out.endswith("\n")
        if stop_timeout:
            assert time.monotonic() - started >= stop_timeout - 0.5
        assert ending(backend)[0] == "reset"
        assert ending(c)[0] == "reset"
