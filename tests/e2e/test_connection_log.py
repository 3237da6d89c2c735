"""The connection log as an operator reads it: one JSON line on standard
output per connection when it ends, for plain and TLS pairs, refused client
certificates, handshakes that run out of time, failed dials and PROXY
headers; nothing when the key is unset."""
import json
import os
import socket
import ssl
import struct
import subprocess
import threading

import pytest

from conftest import PATIENCE, LogReader, ca_list, connect, free_ports, pair

BIN = os.path.abspath(os.environ["QUILLMERE_BIN"])


def logged(start_daemon, tunnels, **top):
    daemon = start_daemon({"tunnels": tunnels, "connection-log": True, **top})
    return daemon, LogReader(daemon)


def plain(listen_port, backend_port, **listen):
    return {"listen": {"address": "127.0.0.1", "port": listen_port, **listen},
            "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}}


def tls(material, listen_port, backend_port, **listen):
    record = plain(listen_port, backend_port, certs=[pair(material.server)], **listen)
    return record


def name(listen_port, backend_port):
    return f"<127.0.0.1:{listen_port} -> 127.0.0.1:{backend_port}>"


def echo(sock, payload):
    """Sends `payload` and reads as many bytes back."""
    sock.settimeout(PATIENCE)
    sock.sendall(payload)
    got = bytearray()
    while len(got) < len(payload):
        piece = sock.recv(len(payload) - len(got))
        assert piece, "ended after %d bytes" % len(got)
        got += piece
    assert bytes(got) == payload


def test_a_plain_pair_logs_its_addresses_bytes_and_a_clean_end(start_daemon, echo_backend):
    (port,) = free_ports(1)
    daemon, log = logged(start_daemon, [plain(port, echo_backend.port)])
    payload = os.urandom(100_000)
    with connect(port) as client:
        client_port = client.getsockname()[1]
        echo(client, payload)
        client.shutdown(socket.SHUT_WR)
        assert client.recv(1) == b""
    (line,) = log.records(1)
    assert line["tunnel"] == name(port, echo_backend.port)
    assert (line["client"], line["client_port"]) == ("127.0.0.1", client_port)
    assert (line["listener"], line["listener_port"]) == ("127.0.0.1", port)
    assert (line["backend"], line["backend_port"]) == ("127.0.0.1", echo_backend.port)
    assert (line["bytes_up"], line["bytes_down"]) == (len(payload), len(payload))
    assert (line["ended_by"], line["end"]) == ("client", "clean")
    assert line["id"] >= 1 and line["total_ms"] >= line["dial_ms"] >= 0
    assert line["time"].endswith("Z") and len(line["time"]) == len("2026-01-01T00:00:00.000Z")
    assert "tls_version" not in line and "error" not in line
    daemon.finish(15)


def test_a_tls_pair_logs_its_session_and_client_certificate(start_daemon, echo_backend,
                                                             tls_material):
    m = tls_material
    (port,) = free_ports(1)
    listen = {"client-auth": "required", **ca_list(m.ca)}
    daemon, log = logged(start_daemon, [tls(m, port, echo_backend.port, **listen)])
    ctx = ssl.create_default_context(cafile=str(m.ca))
    ctx.load_cert_chain(str(m.client[0]), str(m.client[1]))
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    payload = b"hello over tls" * 1000
    with ctx.wrap_socket(connect(port), server_hostname="localhost") as client:
        echo(client, payload)
        version, cipher = client.version(), client.cipher()[0]
    (line,) = log.records(1)
    serial = subprocess.run(["openssl", "x509", "-noout", "-serial", "-in", str(m.client[0])],
                            capture_output=True, text=True, check=True).stdout
    assert (line["tls_version"], line["cipher"]) == (version, cipher)
    assert (line["sni"], line["resumed"]) == ("localhost", False)
    assert "alpn" not in line  # the backend side chose none: the listener offers no ALPN
    assert line["client_cert_subject"] == "CN=client"
    assert line["client_cert_serial"] == serial.strip().split("=")[1]
    assert (line["bytes_up"], line["bytes_down"]) == (len(payload), len(payload))
    assert line["handshake_ms"] >= 0
    daemon.finish(15)


@pytest.mark.parametrize("cert, failure", [
    (None, "certificate-missing"),
    ("stranger", "certificate-rejected"),
])
def test_a_refused_client_certificate_is_logged_without_a_dial(start_daemon, tls_material,
                                                               cert, failure):
    m = tls_material
    port, backend = free_ports(2)
    listen = {"client-auth": "required", **ca_list(m.ca)}
    daemon, log = logged(start_daemon, [tls(m, port, backend, **listen)])
    ctx = ssl.create_default_context(cafile=str(m.ca))
    if cert:
        ctx.load_cert_chain(*(str(f) for f in getattr(m, cert)))
    with pytest.raises((ssl.SSLError, ConnectionError)):
        with ctx.wrap_socket(connect(port), server_hostname="localhost") as client:
            client.sendall(b"x")
            client.recv(1)
    (line,) = log.records(1)
    assert (line["ended_by"], line["end"], line["handshake_failure"]) == (
        "client", "certificate", failure)
    assert line["error"] and line["alert"]
    assert "backend" not in line and "tls_version" not in line
    assert daemon.count("Failed to dial") == 0
    daemon.finish(15)


def test_a_handshake_that_runs_out_of_time_is_logged(start_daemon, tls_material):
    port, backend = free_ports(2)
    daemon, log = logged(start_daemon,
                         [tls(tls_material, port, backend, **{"handshake-timeout": 1})])
    with connect(port) as silent:
        (line,) = log.records(1, timeout=PATIENCE + 1)
        assert silent.recv(1) == b""
    assert (line["ended_by"], line["end"], line["handshake_failure"]) == (
        "time-limit", "handshake", "timeout")
    daemon.finish(15)


class ResettingBackend:
    """Accepts one connection, reads a little and ends it with a reset."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        conn, _ = self.sock.accept()
        conn.recv(16)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()


@pytest.mark.parametrize("case", ["backend reset", "idle limit"])
def test_who_ended_a_relayed_pair(start_daemon, echo_backend, case):
    (port,) = free_ports(1)
    if case == "backend reset":
        backend, listen, expected = ResettingBackend().port, {}, ("backend", {"reset"})
    else:
        backend, listen = echo_backend.port, {"idle-timeout": 1}
        expected = ("time-limit", {"clean", "reset"})
    daemon, log = logged(start_daemon, [plain(port, backend, **listen)])
    with connect(port) as client:
        client.sendall(b"ping")
        client.settimeout(PATIENCE)
        try:
            while client.recv(4096):
                pass
        except ConnectionResetError:
            pass
    (line,) = log.records(1)
    assert line["ended_by"] == expected[0] and line["end"] in expected[1], line
    assert line["bytes_up"] == 4
    daemon.finish(15)


def test_a_failed_dial_is_logged_with_its_error(start_daemon):
    port, backend = free_ports(2)
    daemon, log = logged(start_daemon, [plain(port, backend)])
    with connect(port) as client:
        assert client.recv(1) == b""
    (line,) = log.records(1)
    assert (line["ended_by"], line["end"]) == ("backend", "dial")
    assert "refused" in line["error"].lower()
    assert "backend" not in line and (line["bytes_up"], line["bytes_down"]) == (0, 0)
    daemon.finish(15)


def test_the_log_shows_the_address_a_proxy_header_claims_and_refused_headers(
        start_daemon, echo_backend):
    (port,) = free_ports(1)
    daemon, log = logged(start_daemon,
                         [plain(port, echo_backend.port, **{"proxy-protocol": "v1"})])
    with connect(port) as client:
        client.sendall(b"PROXY TCP4 203.0.113.7 127.0.0.1 5555 80\r\n")
        echo(client, b"ping")
    with connect(port) as client:
        client.sendall(b"GET / HTTP/1.0\r\n\r\n")
        with pytest.raises(ConnectionResetError):
            client.recv(1)
    claimed, refused = sorted(log.records(2), key=lambda line: line["id"])
    assert (claimed["client"], claimed["client_port"]) == ("203.0.113.7", 5555)
    assert claimed["bytes_up"] == 4
    assert (refused["ended_by"], refused["end"]) == ("client", "proxy-header")
    assert refused["client"] == "127.0.0.1"
    daemon.finish(15)


def test_without_the_key_nothing_is_logged(start_daemon, echo_backend):
    (port,) = free_ports(1)
    daemon = start_daemon({"tunnels": [plain(port, echo_backend.port)]})
    with connect(port) as client:
        echo(client, b"ping")
    status, out, _ = daemon.finish(15)
    assert status == 0 and out.strip() == ""


def test_a_value_that_is_no_boolean_is_refused_like_any_mistyped_key(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"connection-log": "yes", "tunnels": [plain(1, 2)]}))
    r = subprocess.run([BIN, "--showcfg", "--mono", "--config", str(path)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 3
    assert ('Error: invalid value at connection-log: found the string "yes", '
            'expected true or false.') in r.stderr
