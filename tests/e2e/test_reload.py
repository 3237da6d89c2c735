"""Reloading a running process: the control channel it is reached through,
`quillmere --reload` against processes that run real tunnels, SIGHUP, and the
service manager's notifications."""
import hashlib
import json
import os
import pathlib
import pwd
import re
import select
import signal
import socket
import ssl
import subprocess
import tempfile
import termios
import threading
import time

import pytest

import certs

from conftest import (PATIENCE, Daemon, connect, free_ports, openssl, send_and_receive, tunnel,
                      wait_gone)

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="switching users needs root")


def channel_name(config):
    return "@quillmere/" + hashlib.sha256(os.path.abspath(config).encode()).hexdigest()


def unix_sockets():
    """inode -> (name, listening) of every bound Unix socket."""
    names = {}
    with open("/proc/net/unix") as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) >= 8:
                names[fields[6]] = (fields[7], int(fields[3], 16) & 0x10000 != 0)
    return names


def socket_at(pid, fd):
    target = os.readlink(f"/proc/{pid}/fd/{fd}")
    m = re.fullmatch(r"socket:\[(\d+)\]", target)
    assert m, target
    return unix_sockets().get(m.group(1))


def wait_channel(config):
    """Waits until the channel of `config` listens: the launch opens it before
    the tunnels start, and a reload waits for them."""
    deadline = time.monotonic() + PATIENCE
    while (channel_name(config), True) not in unix_sockets().values():
        assert time.monotonic() < deadline, "the control channel never listened"
        time.sleep(0.05)


def run(quillmere_bin, *args, preexec_fn=None, **kwargs):
    return subprocess.run([quillmere_bin, "--mono", *args], capture_output=True, text=True,
                          timeout=PATIENCE, stdin=subprocess.DEVNULL, preexec_fn=preexec_fn,
                          **kwargs)


def write(path, config):
    path.write_text(json.dumps(config))
    path.chmod(0o644)
    return path


@pytest.fixture
def serve(quillmere_bin, tmp_path):
    """serve(config_dict) writes the configuration and runs `quillmere
    --foreground` on it; returns (daemon, path) once the process can be
    reloaded. The processes are killed afterwards."""
    started = []

    def start(config, directory=None, env=None):
        path = write((directory or tmp_path) / "config.json", config)
        daemon = Daemon([quillmere_bin, "--foreground", "--mono", "--config", str(path)], path,
                        env=env)
        started.append(daemon)
        assert daemon.wait_for("Start successfully."), daemon.stderr_lines()
        wait_channel(path)
        return daemon, path

    yield start
    for daemon in started:
        daemon.kill()


@pytest.fixture
def reload(quillmere_bin):
    """reload(path, config_dict=None) rewrites the file (when given a
    configuration) and runs `quillmere --reload` on it."""

    def go(path, config=None, preexec_fn=None):
        if config is not None:
            write(path, config)
        return run(quillmere_bin, "--reload", "--config", str(path), preexec_fn=preexec_fn)

    return go


def round_trip(sock, payload, timeout=PATIENCE):
    """Whether `payload`, sent through an echoing tunnel, came back whole."""
    return send_and_receive(sock, payload, len(payload), timeout=timeout) == payload


def tls_round_trip(tls, payload):
    """round_trip on a TLS socket, which is read blocking."""
    tls.settimeout(PATIENCE)
    tls.sendall(payload)
    received = b""
    while len(received) < len(payload):
        chunk = tls.recv(len(payload) - len(received))
        if not chunk:
            break
        received += chunk
    return received == payload


def echoes(port, payload=b"through the tunnel"):
    with connect(port, timeout=10) as c:
        return round_trip(c, payload)


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
    except ConnectionRefusedError:
        return True
    return False


@pytest.mark.parametrize("mode", ["daemon", "foreground"])
def test_tunnel_process_holds_the_channel_of_its_configuration(quillmere_bin, tmp_path, mode,
                                                                echo_backend):
    [port] = free_ports(1)
    config = write(tmp_path / "config.json", {"tunnels": [tunnel(port, echo_backend.port)]})
    env = dict(os.environ, TMPDIR=str(tmp_path))
    args = [quillmere_bin, "--mono", "--show-pid", "--config", str(config)]
    first = subprocess.Popen(args + (["--foreground"] if mode == "foreground" else []),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                             stdin=subprocess.DEVNULL)
    try:
        line = ""
        while "Quillmere PID:" not in line:
            line = first.stdout.readline()
            assert line, first.stderr.read()
        pid = int(line.split()[-1])
        if mode == "daemon":
            # The daemon gets the launcher's socket as its descriptor 3.
            assert socket_at(pid, 3)[0] == channel_name(config)
        wait_channel(config)
        assert echoes(port)

        # A second process for the same file is warned that it cannot be
        # reloaded; the first one keeps the channel.
        second = run(quillmere_bin, "--foreground", "--config", str(config), env=env)
        assert second.returncode == 4, second.stderr
        assert (f"WARNING: Failed to open the control socket of {config}; this process cannot "
                "be reloaded.\n") in second.stderr
        assert "Address already in use" in second.stderr
    finally:
        os.kill(pid, signal.SIGTERM)
        first.wait(timeout=PATIENCE)


def test_no_running_process_is_exit_4(quillmere_bin, tmp_path):
    config = write(tmp_path / "config.json", {"tunnels": []})
    r = run(quillmere_bin, "--reload", "--config", str(config))
    assert r.returncode == 4, r.stderr
    assert f"ABORTED: No running quillmere process serves {config}.\n" in r.stderr
    assert "Connection refused" in r.stderr


def test_client_loop_sees_no_failure_across_reloads(serve, reload, echo_backend):
    """20 reloads, each adding or removing a second tunnel and changing the
    kept one's settings, while a client keeps using the kept listener."""
    kept, other = free_ports(2)
    base = tunnel(kept, echo_backend.port)
    _, path = serve({"tunnels": [base]})
    stop = threading.Event()
    outcomes = {"ok": 0, "failed": []}

    def client():
        deadline = time.monotonic() + 10 * PATIENCE
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", kept), timeout=10) as c:
                    payload = os.urandom(4096)
                    assert round_trip(c, payload, timeout=10)
                outcomes["ok"] += 1
            except Exception as e:  # every failure counts, whatever its kind
                outcomes["failed"].append(repr(e))

    loop = threading.Thread(target=client)
    loop.start()
    try:
        for i in range(20):
            changed = dict(base, connect=dict(base["connect"], timeout=5 + i))
            tunnels = [changed] + ([tunnel(other, echo_backend.port)] if i % 2 == 0 else [])
            r = reload(path, {"tunnels": tunnels})
            assert r.returncode == 0, r.stderr
            added, removed = (1, 0) if i % 2 == 0 else (0, 1)
            assert (f"SUCCESS: Reload successfully: 1 kept, {added} new, {removed} removed.\n"
                    in r.stderr)
    finally:
        stop.set()
        loop.join(PATIENCE)
    assert outcomes["failed"] == []
    assert outcomes["ok"] > 0
    assert echoes(kept)


class DigestSink:
    """A backend that hashes everything one client sends, and answers with the
    hex digest once the client's side ends."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(PATIENCE)
            digest = hashlib.sha256()
            while data := conn.recv(1 << 20):
                digest.update(data)
                self.received += len(data)
            conn.sendall(digest.hexdigest().encode())

    def close(self):
        self.listener.close()


def test_transfer_in_flight_arrives_whole_across_reloads(serve, reload):
    sink = DigestSink()
    [port] = free_ports(1)
    base = tunnel(port, sink.port)
    _, path = serve({"tunnels": [base]})
    size, block = 1 << 30, os.urandom(1 << 20)
    expected = hashlib.sha256()
    reloads = []
    with connect(port) as c:
        c.settimeout(PATIENCE)
        sent = 0
        while sent < size:
            c.sendall(block)
            expected.update(block)
            sent += len(block)
            # A reload at every fifth of the way.
            if sent % (size // 5) < len(block) and len(reloads) < 5:
                changed = dict(base, connect=dict(base["connect"], timeout=len(reloads) + 7))
                reloads.append(reload(path, {"tunnels": [changed]}))
        c.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := c.recv(100):
            answer += chunk
    sink.close()
    assert [r.returncode for r in reloads] == [0] * 5, [r.stderr for r in reloads]
    assert answer.decode() == expected.hexdigest()


def make_cert(directory, name, serial, days="2"):
    key, crt = directory / f"{name}.key", directory / f"{name}.crt"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(key), "-out", str(crt), "-subj", "/CN=localhost",
            "-set_serial", str(serial), "-days", days)
    return crt, key


def served_serial(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(connect(port), server_hostname="localhost") as tls:
        der = tls.getpeercert(binary_form=True)
    text = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], input=der,
                          capture_output=True, check=True).stdout.decode()
    return int(text.strip().split("=")[1], 16)


def test_rotated_certificate_is_served_to_the_next_handshake(serve, reload, tmp_path,
                                                            echo_backend):
    crt, key = make_cert(tmp_path, "server", 0x1001)
    [port] = free_ports(1)
    config = {"tunnels": [dict(tunnel(port, echo_backend.port),
                               listen={"address": "127.0.0.1", "port": port,
                                       "certs": [{"cert": str(crt), "key": str(key)}]})]}
    _, path = serve(config)
    assert served_serial(port) == 0x1001

    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(connect(port), server_hostname="localhost") as before:
        assert tls_round_trip(before, b"before")
        # Renewed in place: same file names, a new key and certificate.
        new_crt, new_key = make_cert(tmp_path, "renewed", 0x1002)
        crt.write_bytes(new_crt.read_bytes())
        key.write_bytes(new_key.read_bytes())
        r = reload(path)
        assert r.returncode == 0, r.stderr
        assert served_serial(port) == 0x1002
        # The connection from before runs on with what it started with.
        assert tls_round_trip(before, b"after")


@pytest.mark.parametrize("change,resumes", [({}, True), ({"client-auth": "request"}, False)],
                         ids=["same client check", "changed client check"])
def test_session_resumes_across_a_reload(serve, reload, tmp_path, echo_backend, change, resumes):
    """Tickets carry over, unless the reload changed the client certificate
    check, which a resumed session would skip."""
    crt, key = make_cert(tmp_path, "server", 7)
    [port] = free_ports(1)
    listen = {"address": "127.0.0.1", "port": port,
              "certs": [{"cert": str(crt), "key": str(key)}]}
    base = dict(tunnel(port, echo_backend.port), listen=listen)
    _, path = serve({"tunnels": [base]})
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    with ctx.wrap_socket(connect(port), server_hostname="localhost") as first:
        assert tls_round_trip(first, b"x")
        session = first.session
    changed = dict(base, listen=dict(listen, **change),
                   connect=dict(base["connect"], timeout=9))
    r = reload(path, {"tunnels": [changed]})
    assert r.returncode == 0, r.stderr
    with ctx.wrap_socket(connect(port), server_hostname="localhost", session=session) as again:
        assert tls_round_trip(again, b"y")
        assert again.session_reused == resumes


@pytest.mark.parametrize("case", ["occupied port", "invalid custom", "user change",
                                  "connection log change"])
def test_refused_configuration_leaves_the_old_one_serving(serve, reload, tmp_path, echo_backend,
                                                          case):
    kept, new = free_ports(2)
    base = tunnel(kept, echo_backend.port)
    _, path = serve({"tunnels": [base]})
    blocker = socket.create_server(("127.0.0.1", new))
    if case == "occupied port":
        bad = {"tunnels": [base, tunnel(new, echo_backend.port)]}
        reason = "Address already in use"
    elif case == "invalid custom":
        bad = {"tunnels": [dict(base, listen=dict(base["listen"], certs=[]),
                                connect=dict(base["connect"], tls=True,
                                             custom="minversion: tls9"))]}
        reason = "connect settings is invalid"
    elif case == "user change":
        bad = {"user": "nobody", "tunnels": [base]}
        reason = "restart needed"
    else:
        bad = {"connection-log": True, "tunnels": [base]}
        reason = "restart needed: connection-log changed"
    r = reload(path, bad)
    blocker.close()
    assert r.returncode == 2, r.stderr
    assert "ABORTED: The running process refused the configuration.\n" in r.stderr
    assert reason in r.stderr
    assert echoes(kept)
    assert refused(new)


def test_removed_listener_refuses_while_its_connection_completes(serve, reload, echo_backend):
    kept, removed = free_ports(2)
    _, path = serve({"tunnels": [tunnel(kept, echo_backend.port),
                                 tunnel(removed, echo_backend.port)]})
    with connect(removed) as open_conn:
        assert round_trip(open_conn, b"first")
        r = reload(path, {"tunnels": [tunnel(kept, echo_backend.port)]})
        assert r.returncode == 0, r.stderr
        assert "1 kept, 0 new, 1 removed" in r.stderr
        assert refused(removed)
        payload = os.urandom(1 << 20)
        assert round_trip(open_conn, payload)
    assert echoes(kept)


@root_only
@pytest.mark.parametrize("started_as", ["root", "root for user nobody"])
def test_reload_by_another_user_is_refused(quillmere_bin, serve, reload, echo_backend, started_as):
    """Only root and the user who started the process may reload it: neither
    another user nor the user the tunnels run as."""
    [port] = free_ports(1)
    nobody = pwd.getpwnam("nobody")

    def become_nobody():
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)

    # A directory the other user can read the configuration in.
    with tempfile.TemporaryDirectory() as shared:
        os.chmod(shared, 0o755)
        config = {"tunnels": [tunnel(port, echo_backend.port)]}
        if started_as == "root":
            _, path = serve(config, pathlib.Path(shared))
            pid = None
        else:
            # The tunnels run as nobody in a daemon that root launched.
            config["user"] = "nobody"
            path = write(pathlib.Path(shared) / "config.json", config)
            pid = launch_daemon(quillmere_bin, path)
        try:
            wait_channel(path)
            r = reload(path, preexec_fn=become_nobody)
            assert r.returncode == 2, r.stderr
            assert "ABORTED: The running process refused the configuration.\n" in r.stderr
            assert "Error: permission denied" in r.stderr
            assert echoes(port)
            # Root may.
            r = reload(path)
            assert r.returncode == 0, r.stderr
        finally:
            if pid is not None:
                end_daemon(pid)


def test_sighup_reloads_a_foreground_process_from_its_file(serve, echo_backend):
    kept, added = free_ports(2)
    daemon, path = serve({"tunnels": [tunnel(kept, echo_backend.port)]})
    write(path, {"tunnels": [tunnel(kept, echo_backend.port), tunnel(added, echo_backend.port)]})
    daemon.proc.send_signal(signal.SIGHUP)
    assert daemon.wait_for("SUCCESS: Reload successfully: 1 kept, 1 new, 0 removed."), \
        daemon.stderr_lines()
    assert echoes(added) and echoes(kept)
    # A file that cannot be read changes nothing, and the process runs on.
    path.write_text("{ not json")
    daemon.proc.send_signal(signal.SIGHUP)
    assert daemon.wait_for("WARNING: Reload refused."), daemon.stderr_lines()
    assert daemon.running()
    assert echoes(added) and echoes(kept)


def launch_daemon(quillmere_bin, config):
    """Launches a daemon for the file `config`; its PID. The daemon keeps the
    launcher's standard streams, so they are files here, not pipes."""
    out, err = config.parent / "launch.out", config.parent / "launch.err"
    with open(out, "w") as o, open(err, "w") as e:
        status = subprocess.run([quillmere_bin, "--mono", "--show-pid", "--config", str(config)],
                                stdout=o, stderr=e, stdin=subprocess.DEVNULL,
                                timeout=PATIENCE).returncode
    assert status == 0, err.read_text()
    # The daemon itself prints its PID line.
    deadline = time.monotonic() + PATIENCE
    while not (found := re.search(r"Quillmere PID: (\d+)\n", out.read_text())):
        assert time.monotonic() < deadline, err.read_text()
        time.sleep(0.05)
    return int(found.group(1))


def end_daemon(pid):
    os.kill(pid, signal.SIGTERM)
    wait_gone(pid)


def test_launched_daemon_outlives_sighup_and_is_reloaded(quillmere_bin, tmp_path, echo_backend):
    """A daemon has no terminal to lose: SIGHUP changes nothing for it."""
    kept, added = free_ports(2)
    config = write(tmp_path / "config.json", {"tunnels": [tunnel(kept, echo_backend.port)]})
    pid = launch_daemon(quillmere_bin, config)
    try:
        wait_channel(config)
        assert echoes(kept)
        os.kill(pid, signal.SIGHUP)
        time.sleep(0.5)
        assert echoes(kept)
        write(config, {"tunnels": [tunnel(kept, echo_backend.port),
                                   tunnel(added, echo_backend.port)]})
        r = run(quillmere_bin, "--reload", "--config", str(config))
        assert r.returncode == 0, r.stderr
        assert "SUCCESS: Reload successfully: 1 kept, 1 new, 0 removed.\n" in r.stderr
        assert echoes(added) and echoes(kept)
    finally:
        end_daemon(pid)


def test_service_manager_hears_ready_reloading_and_stopping(quillmere_bin, tmp_path, reload,
                                                            echo_backend):
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    name = f"\0qm-notify-e2e-{os.getpid()}"
    manager.bind(name)
    manager.settimeout(PATIENCE)
    [port] = free_ports(1)
    path = write(tmp_path / "config.json", {"tunnels": [tunnel(port, echo_backend.port)]})
    env = dict(os.environ, NOTIFY_SOCKET="@" + name[1:])
    proc = subprocess.Popen([quillmere_bin, "--foreground", "--mono", "--config", str(path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    try:
        def next_message(prefix):
            while True:
                message = manager.recv(4096).decode()
                if message.startswith(prefix):
                    return message

        assert next_message("READY=1").startswith("READY=1\nSTATUS=1 tunnels listening")
        assert echoes(port)
        r = reload(path)
        assert r.returncode == 0, r.stderr
        reloading = next_message("RELOADING=1")
        assert re.fullmatch(r"RELOADING=1\nMONOTONIC_USEC=\d+", reloading)
        assert next_message("READY=1")
        proc.send_signal(signal.SIGTERM)
        assert next_message("STOPPING=1") == "STOPPING=1"
        assert proc.wait(timeout=PATIENCE) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        manager.close()


class Terminal:
    """A program with a pseudo-terminal as its standard streams, answering
    each pass phrase prompt with the next of `answers`."""

    def __init__(self, args, answers):
        self.master, self.slave = os.openpty()
        self.answers = list(answers)
        self.output = b""
        self.prompts = 0
        self.proc = subprocess.Popen(args, stdin=self.slave, stdout=self.slave,
                                     stderr=self.slave, start_new_session=True)

    def answer(self):
        """Types the next answer once echo is off, as a person would."""
        deadline = time.monotonic() + PATIENCE
        while termios.tcgetattr(self.slave)[3] & termios.ECHO:
            assert time.monotonic() < deadline, "echo stayed on"
            time.sleep(0.02)
        os.write(self.master, self.answers.pop(0).encode() + b"\n")

    def pump(self, until=None, seconds=PATIENCE):
        """Reads and answers until `until` was shown (or, without it, the
        program ended); whether it was."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if until is not None and until in self.output:
                return True
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    self.output += os.read(self.master, 4096)
                except OSError:  # the program ended and closed the terminal
                    return until is None or until in self.output
                if self.output.count(b"pass phrase: ") > self.prompts:
                    self.prompts += 1
                    self.answer()
            elif until is None and self.proc.poll() is not None:
                return True
        return False

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=PATIENCE)
        os.close(self.master)
        os.close(self.slave)


def served_certificate(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(connect(port), server_hostname="localhost") as tls:
        return tls.getpeercert(binary_form=True)


def der(crt):
    return subprocess.run(["openssl", "x509", "-outform", "DER", "-in", str(crt)],
                          capture_output=True, check=True).stdout


def test_only_a_changed_encrypted_key_is_asked_for(quillmere_bin, tmp_path, echo_backend):
    m = certs.make_material(str(tmp_path))
    crt, key = tmp_path / "server.crt", tmp_path / "server.key"
    crt.write_bytes(pathlib.Path(m["ec.crt"]).read_bytes())
    key.write_bytes(pathlib.Path(m["ec_aes256.key"]).read_bytes())
    [port] = free_ports(1)
    path = write(tmp_path / "config.json", {"tunnels": [dict(
        tunnel(port, echo_backend.port),
        listen={"address": "127.0.0.1", "port": port,
                "certs": [{"cert": str(crt), "key": str(key)}]})]})
    args = [quillmere_bin, "--mono", "--config", str(path)]
    server = Terminal(args + ["--foreground"], [certs.PASSPHRASE])
    try:
        assert server.pump(b"Start successfully."), server.output
        wait_channel(path)
        assert served_certificate(port) == der(crt)

        unchanged = Terminal(args + ["--reload"], [])
        assert unchanged.pump(), unchanged.output
        unchanged.close()
        assert unchanged.proc.returncode == 0, unchanged.output
        assert unchanged.prompts == 0, unchanged.output
        assert b"SUCCESS: Reload successfully: 1 kept, 0 new, 0 removed." in unchanged.output

        # A new key and certificate under the same names: its pass phrase is asked for.
        crt.write_bytes(pathlib.Path(m["rsa.crt"]).read_bytes())
        key.write_bytes(pathlib.Path(m["rsa_des3.key"]).read_bytes())
        changed = Terminal(args + ["--reload"], [certs.PASSPHRASE])
        assert changed.pump(), changed.output
        changed.close()
        assert changed.proc.returncode == 0, changed.output
        assert changed.prompts == 1, changed.output
        assert certs.PASSPHRASE.encode() not in changed.output
        assert served_certificate(port) == der(crt)
    finally:
        server.close()


def settled_descriptors(daemon):
    """The process's descriptors without the moment's passing ones (the
    control connection of the reload that was just answered closes after
    the answer): the fewest seen over half a second."""
    counts = []
    for _ in range(10):
        counts.append(daemon.open_descriptors())
        time.sleep(0.05)
    return min(counts)


def test_memory_after_100_reloads_stays_within_a_tenth(serve, reload, tmp_path, echo_backend):
    crt, key = make_cert(tmp_path, "server", 5)
    kept, other = free_ports(2)
    listen = {"address": "127.0.0.1", "port": kept,
              "certs": [{"cert": str(crt), "key": str(key)}]}
    base = dict(tunnel(kept, echo_backend.port), listen=listen)
    # Under AddressSanitizer freed memory waits in a quarantine, which
    # would read as growth.
    env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, (
        os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
        "thread_local_quarantine_size_kb=0"))))
    daemon, path = serve({"tunnels": [base]}, env=env)

    def reload_round(i):
        tunnels = [base] + ([tunnel(other, echo_backend.port)] if i % 2 == 0 else [])
        r = reload(path, {"tunnels": tunnels})
        assert r.returncode == 0, r.stderr

    # A few rounds first, so that the allocator's arenas and the workers'
    # buffers have the size they keep.
    for i in range(10):
        reload_round(i)
    before, fds_before = daemon.rss_kib(), settled_descriptors(daemon)
    for i in range(100):
        reload_round(i)
    after, fds_after = daemon.rss_kib(), settled_descriptors(daemon)
    print(f"RSS {before} KiB before 100 reloads, {after} KiB after")
    assert after <= before * 1.1, (before, after)
    assert fds_after == fds_before, (fds_before, fds_after)
    assert served_certificate(kept) == der(crt)
