"""Shared session-ticket keys as a fleet meets them: two instances started by
`quillmere --foreground` from files naming the same key file resume each
other's sessions, instances with different keys do not, and a bad key file
stops the start naming the file and the line."""
import base64
import json
import os
import socket
import ssl
import subprocess

import pytest

from conftest import Daemon, connect

BIN = os.path.abspath(os.environ["QUILLMERE_BIN"])


def key_file(path, count=3):
    path.write_text("".join(base64.b64encode(os.urandom(80)).decode() + "\n"
                            for _ in range(count)))
    return path


def instance_config(material, port, backend_port, keys):
    return {"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port,
                   "certs": [{"cert": str(material.server[0]), "key": str(material.server[1])}],
                   "ticket-keys": str(keys)},
        "connect": {"address": "127.0.0.1", "port": backend_port}}]}


@pytest.fixture
def start_instance(tmp_path, free_port, echo_backend, tls_material):
    started = []

    def start(keys):
        port = free_port()
        path = tmp_path / f"instance-{len(started)}.json"
        path.write_text(json.dumps(instance_config(tls_material, port, echo_backend.port, keys)))
        daemon = Daemon([BIN, "--foreground", "--mono", "--config", str(path)], path)
        started.append(daemon)
        daemon.wait_listening([port])
        return port

    yield start
    for daemon in started:
        daemon.kill()


def s_client(port, ca, *session):
    """A TLS 1.2 handshake by openssl s_client; its output says whether the
    session was resumed."""
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2",
                        "-CAfile", str(ca), "-verify_return_error", *session],
                       input="", capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def tls13_context(ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(ca))
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


def tls13_session(ctx, port, session=None):
    """A TLS 1.3 connection that sends a byte and reads its echo (which also
    reads the session ticket); returns the session and whether it was reused."""
    with ctx.wrap_socket(connect(port), server_hostname="localhost", session=session) as s:
        s.sendall(b"x")
        assert s.recv(1) == b"x"
        return s.session, s.session_reused


def test_instances_sharing_keys_resume_each_others_sessions(tmp_path, start_instance,
                                                           tls_material):
    shared = key_file(tmp_path / "shared.keys")
    first, second = start_instance(shared), start_instance(shared)
    stranger = start_instance(key_file(tmp_path / "other.keys"))
    ca, saved = tls_material.ca, tmp_path / "session.pem"

    assert "New, TLSv1.2" in s_client(first, ca, "-sess_out", str(saved))
    assert "Reused, TLSv1.2" in s_client(second, ca, "-sess_in", str(saved))
    assert "New, TLSv1.2" in s_client(stranger, ca, "-sess_in", str(saved))

    ctx = tls13_context(ca)
    session, reused = tls13_session(ctx, first)
    assert not reused
    assert tls13_session(ctx, second, session)[1]
    assert not tls13_session(ctx, stranger, session)[1]


@pytest.mark.parametrize("text, line", [
    ("not base64 at all\n", 1),
    (base64.b64encode(os.urandom(80)).decode() + "\n" + base64.b64encode(b"short").decode(), 2),
])
def test_a_bad_key_file_stops_the_start_naming_file_and_line(tmp_path, free_port, tls_material,
                                                            text, line):
    keys = tmp_path / "bad.keys"
    keys.write_text(text)
    port = free_port()
    path = tmp_path / "config.json"
    path.write_text(json.dumps(instance_config(tls_material, port, 9, keys)))
    r = subprocess.run([BIN, "--foreground", "--mono", "--config", str(path)], capture_output=True,
                       text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 2, r.stderr
    assert f"WARNING: Failed to load ticket keys file: {keys}." in r.stderr
    assert f"Invalid ticket key in line {line} of file {keys}" in r.stderr
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", port)) != 0


def test_showcfg_names_the_key_file_and_never_shows_keys(tmp_path, tls_material, free_port):
    keys = key_file(tmp_path / "shared.keys")
    path = tmp_path / "config.json"
    path.write_text(json.dumps(instance_config(tls_material, free_port(), 9, keys)))
    r = subprocess.run([BIN, "--showcfg", "--mono", "--config", str(path)], capture_output=True,
                       text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
    assert f'"ticket-keys": "{keys}"' in r.stdout
    assert "ticket-keys_text" not in r.stdout
    for secret in keys.read_text().split():
        assert secret not in r.stdout
