"""The default launch: a daemon process under the configured user and group,
handed the configuration through a private temporary file."""
import json
import os
import pathlib
import shutil
import tempfile
import pwd
import grp
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest
from conftest import free_ports

BIN = os.environ["QUILLMERE_BIN"]
root_only = pytest.mark.skipif(os.geteuid() != 0, reason="switching users needs root")


@pytest.fixture
def echo_backend():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    srv.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = srv.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    while data := conn.recv(65536):
                        conn.sendall(data)
                except OSError:
                    pass

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield srv.getsockname()[1]
    stop.set()
    t.join()
    srv.close()


@pytest.fixture
def workdir():
    """A world-readable directory for configurations and a TMPDIR anyone may write
    (pytest's own temporary directories are private to root)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="qm-launch-"))
    path.chmod(0o755)
    tmpdir = path / "tmp"
    tmpdir.mkdir()
    tmpdir.chmod(0o1777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def daemons():
    """Daemon pids seen by a test; each is stopped afterwards."""
    pids = []
    yield pids
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def plain_config(path, backend_port, **top):
    (port,) = free_ports(1)
    cfg = dict(top, tunnels=[{
        "listen": {"address": "127.0.0.1", "port": port},
        "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5},
    }])
    path.write_text(json.dumps(cfg))
    path.chmod(0o644)
    return port


def launch(config, tmpdir, *extra, stdin=subprocess.DEVNULL):
    env = dict(os.environ, TMPDIR=str(tmpdir))
    return subprocess.Popen([BIN, "--mono", "--show-pid", "--config", str(config), *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=stdin,
                            env=env, text=True)


def read_until(stream, pattern, timeout=20):
    """Reads lines from a pipe until one matches; returns the match."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        line = stream.readline()
        if not line:
            break
        seen.append(line)
        m = re.search(pattern, line)
        if m:
            return m
    raise AssertionError(f"{pattern!r} not seen in {seen!r}")


def status_ids(pid):
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return int(fields["Uid"][0]), int(fields["Gid"][0]), fields["Groups"]


def connect(port, timeout=10):
    """Connects once the tunnel listens: "Start successfully." may come first."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def echo_through(port, payload=b"ping through the tunnel"):
    with connect(port) as c:
        c.sendall(payload)
        got = b""
        while len(got) < len(payload):
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
    return got


def start_daemon(workdir, backend, daemons, **top):
    config = workdir / "config.json"
    port = plain_config(config, backend, **top)
    p = launch(config, workdir / "tmp")
    assert p.wait(timeout=20) == 0
    pid = int(read_until(p.stdout, r"Quillmere PID: (\d+)").group(1))
    daemons.append(pid)
    read_until(p.stderr, r"SUCCESS: Start successfully\.")
    return pid, port


@root_only
def test_daemon_runs_as_configured_user_and_removes_hand_over(workdir, echo_backend, daemons):
    pid, port = start_daemon(workdir, echo_backend, daemons, user="nobody")
    nobody = pwd.getpwnam("nobody")
    uid, gid, groups = status_ids(pid)
    assert (uid, gid) == (nobody.pw_uid, nobody.pw_gid)
    assert "0" not in groups  # root's supplementary groups are not handed on
    assert echo_through(port) == b"ping through the tunnel"
    assert os.listdir(workdir / "tmp") == []
    cmdline = open(f"/proc/{pid}/cmdline").read().split("\0")[:-1]
    assert cmdline[0] == os.path.abspath(BIN)
    assert cmdline[1:3] == ["--daemon", "--config"]
    assert re.fullmatch(re.escape(str(workdir / "tmp")) + r"/quillmere-\d+", cmdline[3])
    assert cmdline[4:] == ["--mono", "--show-pid"]


@root_only
def test_named_group_and_tmpdir_with_trailing_slash(workdir, echo_backend, daemons):
    config = workdir / "config.json"
    port = plain_config(config, echo_backend, user="nobody", group="daemon")
    p = launch(config, str(workdir / "tmp") + "/")
    assert p.wait(timeout=20) == 0
    pid = int(read_until(p.stdout, r"Quillmere PID: (\d+)").group(1))
    daemons.append(pid)
    read_until(p.stderr, r"Start successfully")
    _, gid, _ = status_ids(pid)
    assert gid == grp.getgrnam("daemon").gr_gid
    assert echo_through(port, b"x") == b"x"
    assert os.listdir(workdir / "tmp") == []


def test_missing_user_stops_foreground_too(workdir):
    config = workdir / "config.json"
    plain_config(config, free_ports(1)[0], user="no-such-user-qm")
    p = launch(config, workdir / "tmp", "--foreground")
    out, err = p.communicate(timeout=20)
    assert p.returncode == 4
    assert "ABORTED: Failed to get user no-such-user-qm information.\n         Error: " in err


@root_only
def test_non_root_launch_for_another_user_leaves_no_file(workdir):
    config = workdir / "config.json"
    plain_config(config, free_ports(1)[0], user="root")
    env = dict(os.environ, TMPDIR=str(workdir / "tmp"))
    r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                        BIN, "--mono", "--config", str(config)],
                       capture_output=True, text=True, timeout=30, env=env,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 4, r.stderr
    assert "ABORTED: Failed to create temporary file." in r.stderr
    assert os.listdir(workdir / "tmp") == []


def make_encrypted_pair(directory, passphrase):
    key, crt = directory / "server.key", directory / "server.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", str(directory / "plain.key"), "-out", str(crt)],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "ec", "-in", str(directory / "plain.key"), "-aes128",
                    "-passout", f"pass:{passphrase}", "-out", str(key)],
                   check=True, capture_output=True)
    (directory / "plain.key").unlink()
    key.chmod(0o600)  # only the launching process reads it


@root_only
def test_typed_pass_phrase_reaches_the_daemon(workdir, echo_backend, daemons):
    make_encrypted_pair(workdir, "s3cret phrase")
    (port,) = free_ports(1)
    config = workdir / "config.json"
    config.write_text(json.dumps({"user": "nobody", "tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port,
                   "certs": [{"cert": "server.crt", "key": "server.key"}]},
        "connect": {"address": "127.0.0.1", "port": echo_backend, "timeout": 5},
    }]}))
    config.chmod(0o644)
    p = launch(config, workdir / "tmp", stdin=subprocess.PIPE)
    p.stdin.write("s3cret phrase\n")
    p.stdin.close()
    assert p.wait(timeout=20) == 0
    pid = int(read_until(p.stdout, r"Quillmere PID: (\d+)").group(1))
    daemons.append(pid)
    read_until(p.stderr, r"SUCCESS: Start successfully\.")

    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(connect(port), server_hostname="localhost") as tls:
        tls.sendall(b"over TLS")
        assert tls.recv(100) == b"over TLS"
