"""TLS tunnels through the running daemon, with real peers (Python ssl and the
openssl command): relaying in every combination of TLS and plain sides,
client-certificate policies, the pinned check of the backend, and custom
settings as the peers see them."""
import os
import signal
import socket
import ssl
import subprocess
import time

import pytest
from conftest import Material, ThreadedBackend, ca_list, free_ports, pair, run_daemon

BIN = os.environ["QUILLMERE_BIN"]
DEADLINE = 30  # seconds any single wait may take


def echo_server(tls_context=None):
    """Echoes every connection on 127.0.0.1, in the clear or with TLS."""
    def echo(conn, stop):
        conn.settimeout(DEADLINE)
        if tls_context:
            conn = tls_context.wrap_socket(conn, server_side=True)
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)
    return ThreadedBackend(echo)


def start(d, tunnels, name="tunnels"):
    """quillmere --daemon over a configuration that carries its PEM texts."""
    return run_daemon(BIN, {"tunnels": tunnels}, d / (name + ".json"))


def stop(daemon):
    return daemon.finish(signal.SIGTERM, DEADLINE)


def listen_side(port, material=None, **extra):
    side = {"address": "127.0.0.1", "port": port}
    if material:
        side["certs"] = [pair(material.server)]
    side.update(extra)
    return side


def connect_side(port, tls=False, **extra):
    side = {"address": "127.0.0.1", "port": port, "timeout": 10, "tls": tls}
    side.update(extra)
    return side


def client_context(material, cert=None, versions=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(material.ca))
    if cert:
        ctx.load_cert_chain(str(cert[0]), str(cert[1]))
    if versions:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version, ctx.maximum_version = versions
    return ctx


def round_trip(port, data, ctx=None, chunk=64 * 1024):
    """Sends `data` through the tunnel to the echo backend a chunk at a time,
    reading each chunk's echo before the next (one thread: an SSL socket must
    not be read and written from two threads at once); returns what came back."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    conn = ctx.wrap_socket(raw, server_hostname="localhost") if ctx else raw
    got = bytearray()
    with conn:
        for start in range(0, len(data), chunk):
            conn.sendall(data[start:start + chunk])
            want = min(len(data), start + chunk)
            while len(got) < want:
                piece = conn.recv(65536)
                if not piece:
                    return bytes(got)
                got += piece
    return bytes(got)


def relays(port, ctx):
    try:
        return round_trip(port, b"knock", ctx) == b"knock"
    except (OSError, ssl.SSLError):
        return False


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    m = Material(d)
    plain_backend = echo_server()
    backend_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    backend_ctx.load_cert_chain(str(m.server[0]), str(m.server[1]))
    tls_backend = echo_server(backend_ctx)
    names = ("tls_to_plain", "plain_to_tls", "tls_to_tls", "required", "optional", "any_pinned",
             "backend_pinned", "backend_not_pinned", "backend_wrong_name", "backend_skip",
             "min13", "alpn")
    ports = dict(zip(names, free_ports(len(names))))
    to_tls = dict(tls=True, **ca_list(m.ca))
    tunnels = [
        {"listen": listen_side(ports["tls_to_plain"], m),
         "connect": connect_side(plain_backend.port)},
        {"listen": listen_side(ports["plain_to_tls"]),
         "connect": connect_side(tls_backend.port, **to_tls, **{"server-name": "localhost"})},
        {"listen": listen_side(ports["tls_to_tls"], m),
         "connect": connect_side(tls_backend.port, **to_tls)},
        {"listen": listen_side(ports["required"], m, **{"client-auth": "required"}, **ca_list(m.ca)),
         "connect": connect_side(plain_backend.port)},
        {"listen": listen_side(ports["optional"], m, **{"client-auth": "optional"}, **ca_list(m.ca)),
         "connect": connect_side(plain_backend.port)},
        {"listen": listen_side(ports["any_pinned"], m, **{"client-auth": "any",
                                                           "client-verify": "cert"},
                               **ca_list(m.stranger[0])),
         "connect": connect_side(plain_backend.port)},
        {"listen": listen_side(ports["backend_pinned"]),
         "connect": connect_side(tls_backend.port, tls=True, **{"server-verify": "cert"},
                                 **ca_list(m.ca, m.server[0]))},
        {"listen": listen_side(ports["backend_not_pinned"]),
         "connect": connect_side(tls_backend.port, tls=True, **{"server-verify": "cert"},
                                 **ca_list(m.ca))},
        {"listen": listen_side(ports["backend_wrong_name"]),
         "connect": connect_side(tls_backend.port, **to_tls, **{"server-name": "other.example"})},
        {"listen": listen_side(ports["backend_skip"]),
         "connect": connect_side(tls_backend.port, tls=True, **{"server-verify": "skip",
                                                                 "server-name": "other.example"})},
        {"listen": listen_side(ports["min13"], m, custom="minversion: tls1.3"),
         "connect": connect_side(plain_backend.port)},
        {"listen": listen_side(ports["alpn"], m, custom="nextprotos: h2, http/1.1"),
         "connect": connect_side(plain_backend.port)},
    ]
    daemon = start(d, tunnels)
    daemon.wait_listening(ports.values(), DEADLINE)
    yield m, ports, daemon
    stop(daemon)
    plain_backend.close()
    tls_backend.close()


@pytest.mark.parametrize("tunnel,client_tls", [
    ("tls_to_plain", True), ("plain_to_tls", False), ("tls_to_tls", True)])
def test_bytes_arrive_exactly_both_ways(world, tunnel, client_tls):
    m, ports, _ = world
    # Several MiB: past the small records that dynamic record sizing starts with.
    data = os.urandom(3 * 1024 * 1024 + 17)
    ctx = client_context(m) if client_tls else None
    assert round_trip(ports[tunnel], data, ctx) == data


@pytest.mark.filterwarnings("ignore:ssl.TLSVersion:DeprecationWarning")
def test_tls_listener_speaks_tls12_and_tls13_only(world):
    m, ports, _ = world
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        assert relays(ports["tls_to_plain"], client_context(m, versions=(version, version)))
    old = (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1)
    assert not relays(ports["tls_to_plain"], client_context(m, versions=old))


@pytest.mark.parametrize("tunnel,cert,accepted", [
    ("required", None, False), ("required", "client", True), ("required", "stranger", False),
    ("optional", None, True), ("optional", "client", True), ("optional", "stranger", False),
    ("any_pinned", None, False), ("any_pinned", "client", False), ("any_pinned", "stranger", True),
])
def test_client_certificate_policies(world, tunnel, cert, accepted):
    m, ports, _ = world
    chosen = {None: None, "client": m.client, "stranger": m.stranger}[cert]
    assert relays(ports[tunnel], client_context(m, chosen)) == accepted


@pytest.mark.parametrize("tunnel,accepted,error", [
    ("backend_pinned", True, None),
    ("backend_not_pinned", False, "Failed to verify server certificate"),
    ("backend_wrong_name", False, "hostname mismatch"),
    ("backend_skip", True, None),
])
def test_backend_verification(world, tunnel, accepted, error):
    _, ports, daemon = world
    before = len(daemon.stderr_lines())

    def since():
        return "\n".join(daemon.stderr_lines()[before:])

    assert relays(ports[tunnel], None) == accepted
    if error:
        warning = "WARNING: Failed to dial to backend server: <127.0.0.1:%d -> 127.0.0.1:" % (
            ports[tunnel])
        end = time.monotonic() + DEADLINE
        while error not in since() and time.monotonic() < end:
            time.sleep(0.05)
        text = since()
        assert warning in text
        assert error in text


def test_minversion_tls13_refuses_a_tls12_only_client(world):
    m, ports, _ = world
    tls12 = (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)
    assert not relays(ports["min13"], client_context(m, versions=tls12))
    assert relays(ports["min13"], client_context(m))


@pytest.mark.parametrize("offer,selected", [("h2", "h2"), ("http/1.1,h2", "h2"),
                                            ("http/1.1", "http/1.1")])
def test_nextprotos_negotiates_with_openssl_s_client(world, offer, selected):
    m, ports, _ = world
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % ports["alpn"],
                          "-alpn", offer, "-CAfile", str(m.ca), "-verify_return_error"],
                         input=b"", capture_output=True, timeout=DEADLINE)
    assert ("ALPN protocol: " + selected).encode() in out.stdout


def test_alpn_without_overlap_is_refused(world):
    m, ports, _ = world
    ctx = client_context(m)
    ctx.set_alpn_protocols(["imap"])
    assert not relays(ports["alpn"], ctx)


@pytest.mark.parametrize("side,custom,status,message", [
    ("listen", "ciphersuites: rsa-aes_128_cbc_sha,", 2,
     'listen settings is invalid.\n         Error: Invalid custom setting: "cipherSuites: ".'),
    ("connect", "Foo: 1", 2,
     'connect settings is invalid.\n         Error: Unknown custom setting: "foo".'),
])
def test_invalid_custom_settings_end_the_process(tmp_path, side, custom, status, message):
    m = Material(tmp_path)
    listen_port, connect_port = free_ports(2)
    listen = listen_side(listen_port, m)
    connect = connect_side(connect_port, tls=True)
    {"listen": listen, "connect": connect}[side]["custom"] = custom
    daemon = start(tmp_path, [{"listen": listen, "connect": connect}])
    ended, _, lines = daemon.finish(timeout=DEADLINE)
    assert ended == status
    assert "ABORTED: Tunnel <127.0.0.1:%d -> 127.0.0.1:%d> %s" % (
        listen["port"], connect["port"], message) in "\n".join(lines)


def test_custom_settings_of_unused_sides_are_not_read(tmp_path):
    listen_port, connect_port = free_ports(2)
    listen = listen_side(listen_port, custom="bogus: 1")
    connect = connect_side(connect_port, custom="bogus: 1")
    daemon = start(tmp_path, [{"listen": listen, "connect": connect}])
    daemon.wait_listening([listen["port"]], DEADLINE)
    _, _, lines = stop(daemon)
    assert "invalid" not in "\n".join(lines)
