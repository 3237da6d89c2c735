"""Shared fixtures for end-to-end tests: the built binary, free loopback
ports, daemons started from a configuration written by the test, and small
backends (echo, duplex) that run in threads.

Everything listens on loopback only, on ports the system hands out for port 0.
"""

import json
import os
import random
import selectors
import signal
import socket
import subprocess
import threading
import time

import pytest

# Upper bound of every wait here: a wait that reaches it fails the test.
PATIENCE = 60.0


@pytest.fixture(scope="session")
def quillmere_bin():
    return os.path.abspath(os.environ["QUILLMERE_BIN"])


_handed_out = set()


def _reserved_port(family, host):
    """A port from port 0 that stays out of the kernel's hands for a minute.

    Released at once, a port may go to another test's bind(0) before the
    daemon binds it. So the port is left with a connection in TIME_WAIT:
    the kernel then gives it to no bind(0), while a listener with
    SO_REUSEADDR (the daemon's, HAProxy's) can still take it. The accepted
    side closes first, so the TIME_WAIT is on the port itself; it inherits
    SO_REUSEADDR from the listener."""
    with socket.socket(family, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        with socket.create_connection((host, port), timeout=PATIENCE):
            accepted, _ = listener.accept()
            accepted.close()
    return port


def _free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A port nothing listens on, never one this test process handed out
    before, so that two tunnels are never given the same port. A listener
    on it needs SO_REUSEADDR (see _reserved_port)."""
    for _ in range(100):
        port = _reserved_port(family, host)
        if port not in _handed_out:
            _handed_out.add(port)
            return port
    raise RuntimeError("no fresh port")


def free_ports(n):
    """n distinct loopback ports nothing listens on (see _free_port)."""
    return [_free_port() for _ in range(n)]


@pytest.fixture
def free_port():
    """A function returning a port that nothing listens on right now."""
    return _free_port


def connect(port, host="127.0.0.1", timeout=PATIENCE):
    """A connection to a tunnel's listener. A refused connection is tried
    again, for callers that do not wait for "Start successfully." (which
    comes once the listeners are up)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.02)


def tunnel(listen_port, backend_port, listen_address="127.0.0.1",
           backend_address="127.0.0.1", **connect):
    """One plain tunnel record; extra keyword arguments go to `connect`."""
    conn = {"address": backend_address, "port": backend_port}
    conn.update(connect)
    return {"listen": {"address": listen_address, "port": listen_port}, "connect": conn}


@pytest.fixture
def make_tunnel():
    return tunnel


def ended(pid):
    """Whether `pid` ended: gone, or a zombie that its new parent (a daemon
    outlives its launcher) has not reaped yet. The main thread turns zombie
    before the others have ended, and those still hold the process's
    descriptors, its sockets too: a zombie counts once it is the only thread
    left."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            zombie = stat.read().rsplit(")", 1)[1].split()[0] == "Z"
        return zombie and os.listdir(f"/proc/{pid}/task") == [str(pid)]
    except FileNotFoundError:
        return True


def wait_gone(pid):
    """Until `pid` ended; one still running at the time-out is killed and the
    wait fails."""
    deadline = time.monotonic() + PATIENCE
    while not ended(pid):
        if time.monotonic() >= deadline:
            os.kill(pid, signal.SIGKILL)
            raise AssertionError(f"process {pid} did not stop")
        time.sleep(0.05)


class Daemon:
    """A `quillmere --daemon` process whose standard error is collected
    line by line in the background."""

    def __init__(self, args, config_path, preexec_fn=None, env=None):
        self.config_path = config_path
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn, env=env)
        self._lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._changed:
                self._lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    def stderr_lines(self):
        with self._changed:
            return list(self._lines)

    def count(self, text):
        return sum(text in line for line in self.stderr_lines())

    def wait_for(self, text, timeout=PATIENCE, times=1):
        """Waits until `text` appeared on `times` lines of standard error;
        returns whether it did before the time-out or the end of output."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while sum(text in line for line in self._lines) < times:
                left = deadline - time.monotonic()
                if left <= 0 or (not self._reader.is_alive() and self.proc.poll() is not None):
                    return False
                self._changed.wait(min(left, 0.1))
            return True

    def running(self):
        return self.proc.poll() is None

    def wait_listening(self, ports, timeout=PATIENCE):
        """Until "Start successfully." was printed and every one of `ports`
        accepts a connection."""
        assert self.wait_for("Start successfully.", timeout), self.stderr_lines()
        for port in ports:
            connect(port, timeout=timeout).close()

    def finish(self, sig=None, timeout=PATIENCE):
        """Sends `sig` (if any) and waits for the end: (status, stdout, stderr lines).
        A daemon still running at the time-out is killed and the wait fails.
        (Its standard output, a few lines at most, waits in the pipe.)"""
        if sig is not None and self.running():
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        out = self.proc.stdout.read() if self.proc.stdout else b""
        self._reader.join(timeout)
        return status, out.decode(errors="replace"), self.stderr_lines()

    def _status(self, field):
        """A number of /proc/PID/status: Threads, or VmRSS in KiB."""
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError("no %s line" % field)

    def threads(self):
        return self._status("Threads")

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def descriptor_kinds(self):
        """Open descriptors by kind: "socket", "pipe", "anon_inode", or the
        path of a file."""
        kinds = {}
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                kind = os.readlink(f"/proc/{self.pid}/fd/{fd}").split(":")[0]
            except FileNotFoundError:
                continue
            kinds[kind] = kinds.get(kind, 0) + 1
        return kinds

    def rss_kib(self):
        return self._status("VmRSS")

    def kill(self):
        if self.running():
            self.proc.kill()
        self.proc.wait()


class LogReader:
    """Reads a daemon's standard output (its connection log) line by line in
    the background."""

    def __init__(self, daemon):
        self.lines = []
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(daemon.proc.stdout,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            with self.changed:
                self.lines.append(raw.decode())
                self.changed.notify_all()

    def records(self, count, timeout=PATIENCE):
        """The first `count` log lines parsed as JSON, once there are that many."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = [json.loads(line) for line in self.lines if line.startswith("{")]
                if len(found) >= count or time.monotonic() >= deadline:
                    assert len(found) >= count, self.lines
                    return found[:count]
                self.changed.wait(0.1)


def run_daemon(quillmere_bin, config, path, *extra, preexec_fn=None, mono=True, env=None):
    """Writes `config` (a dict) to `path` as the configuration file and runs
    `quillmere --daemon --mono --config FILE` plus `extra`, without waiting."""
    path.write_text(json.dumps(config))
    args = [quillmere_bin, "--daemon", "--config", str(path)]
    if mono:
        args.append("--mono")
    return Daemon(args + list(extra), path, preexec_fn, env)


@pytest.fixture
def start_daemon(quillmere_bin, tmp_path):
    """start_daemon(config, *extra_args, wait=True, preexec_fn=None) writes
    `config` (a dict) as the configuration file and runs `quillmere --daemon
    --mono --config FILE` plus `extra_args`. With `wait`, it returns once
    "Start successfully." was printed. Daemons still running at the end of the
    test are killed."""
    started = []

    def start(config, *extra, wait=True, preexec_fn=None, mono=True):
        path = tmp_path / f"config-{len(started)}.json"
        daemon = run_daemon(quillmere_bin, config, path, *extra, preexec_fn=preexec_fn, mono=mono)
        started.append(daemon)
        if wait:
            assert daemon.wait_for("Start successfully."), daemon.stderr_lines()
        return daemon

    yield start
    for daemon in started:
        daemon.kill()


class ThreadedBackend:
    """A TCP server on 127.0.0.1 that treats each connection with
    `handler(conn, stop)` in a thread of its own (`stop` is set when the
    server closes), and counts the connections it accepted and saw end."""

    def __init__(self, handler):
        self.handler = handler
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.ended = 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.handler(conn, self.stop)
        except OSError:
            pass
        finally:
            conn.close()
            with self.lock:
                self.ended += 1

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


class EchoBackend:
    """Echoes every connection's bytes back, many connections at once, in one
    thread."""

    def __init__(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.listener, selectors.EVENT_READ, None)
        self._stopping = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stopping:
            for key, events in self._selector.select(timeout=0.1):
                if key.data is None:
                    self._accept()
                else:
                    self._serve(key.fileobj, key.data, events)

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            self.accepted += 1
            conn.setblocking(False)
            self._selector.register(conn, selectors.EVENT_READ, bytearray())

    def _serve(self, conn, pending, events):
        try:
            if events & selectors.EVENT_READ:
                data = conn.recv(65536)
                if not data:
                    raise ConnectionError
                pending += data
            if pending:
                sent = conn.send(pending)
                del pending[:sent]
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self._selector.unregister(conn)
            conn.close()
            return
        # Read again only once everything read was sent back.
        want = selectors.EVENT_WRITE if pending else selectors.EVENT_READ
        self._selector.modify(conn, want, pending)

    def close(self):
        self._stopping = True
        self._thread.join(PATIENCE)
        for key in list(self._selector.get_map().values()):
            key.fileobj.close()
        self._selector.close()


@pytest.fixture
def echo_backend():
    backend = EchoBackend()
    yield backend
    backend.close()


def pattern(size, seed):
    """Deterministic bytes, different for each seed."""
    block = random.Random(seed).randbytes(min(size, 1 << 20))
    if not block:
        return b""
    whole, rest = divmod(size, len(block))
    return block * whole + block[:rest]


def send_and_receive(sock, payload, expect, timeout=PATIENCE):
    """Sends `payload` while receiving, until `expect` bytes arrived or the
    peer ended; returns what was received."""
    sock.setblocking(False)
    received = bytearray()
    view = memoryview(payload)
    sent = 0
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        sel.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
        while (sent < len(payload) or len(received) < expect) and time.monotonic() < deadline:
            want = selectors.EVENT_READ | (selectors.EVENT_WRITE if sent < len(payload) else 0)
            sel.modify(sock, want)
            for _, events in sel.select(timeout=0.2):
                if events & selectors.EVENT_WRITE:
                    try:
                        sent += sock.send(view[sent:sent + 262144])
                    except (BlockingIOError, InterruptedError):
                        pass
                if events & selectors.EVENT_READ:
                    try:
                        data = sock.recv(262144)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        return bytes(received)
                    if not data:
                        return bytes(received)
                    received += data
    return bytes(received)


def sees_end(sock, timeout=PATIENCE):
    """Reads until the peer ends the connection (a reset counts); whether
    that happened within `timeout`."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True
    return False


class DuplexBackend:
    """Accepts connections one at a time; on each, sends `payload` while
    receiving, and records what it received."""

    def __init__(self, payload, expect):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.received = []
        self._payload = payload
        self._expect = expect
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            self.received.append(send_and_receive(conn, self._payload, self._expect))

    def join(self):
        self._thread.join(PATIENCE)
        return self.received[0] if self.received else None

    def close(self):
        self.listener.close()


@pytest.fixture
def duplex_backend():
    made = []

    def make(payload, expect):
        backend = DuplexBackend(payload, expect)
        made.append(backend)
        return backend

    yield make
    for backend in made:
        backend.close()


def unanswering_listener():
    """A listener whose accept queue is full, so that further connection
    attempts get no answer at all (a black hole that needs no firewall).
    Returns (port, sockets to keep open)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    keep = [listener]
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        try:
            filler.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        keep.append(filler)
    return port, keep


@pytest.fixture
def black_hole():
    port, keep = unanswering_listener()
    yield port
    for s in keep:
        s.close()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Material:
    """A CA, a server certificate from it for localhost and 127.0.0.1, a client
    certificate from it, and a self-signed client certificate nobody issued."""

    def __init__(self, d):
        self.dir = d
        self.ca_key, self.ca = d / "ca.key", d / "ca.crt"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(self.ca_key), "-out", str(self.ca), "-subj", "/CN=qm e2e CA",
                "-days", "2")
        self.server = self._issued("server", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        self.client = self._issued("client", "basicConstraints=CA:FALSE")
        self.stranger = (d / "stranger.crt", d / "stranger.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(self.stranger[1]), "-out", str(self.stranger[0]),
                "-subj", "/CN=stranger", "-days", "2")

    def _issued(self, name, ext):
        crt, key, csr = (self.dir / (name + s) for s in (".crt", ".key", ".csr"))
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(key), "-out", str(csr), "-subj", "/CN=" + name)
        extfile = self.dir / (name + ".ext")
        extfile.write_text(ext + "\n")
        openssl("x509", "-req", "-in", str(csr), "-CA", str(self.ca), "-CAkey", str(self.ca_key),
                "-CAcreateserial", "-days", "2", "-extfile", str(extfile), "-out", str(crt))
        return crt, key


def pair(cert):
    crt, key = cert
    return {"cert": str(crt), "key": str(key), "cert_pem": crt.read_text(),
            "key_pem": key.read_text()}


def ca_list(*files):
    return {"ca": [str(f) for f in files],
            "ca_pem": [{"cert": str(f), "cert_pem": f.read_text()} for f in files]}


@pytest.fixture(scope="session")
def tls_material(tmp_path_factory):
    """One CA with a server and a client certificate, and a stranger."""
    return Material(tmp_path_factory.mktemp("material"))
