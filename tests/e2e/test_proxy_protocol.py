"""The PROXY protocol both ways, with HAProxy as the real peer: a balancer's
header in front of a listener with `proxy-protocol`, quillmere's own header
to a backend or to an HAProxy frontend with `accept-proxy`, the TLS facts a
version 2 header carries, and the openings a listener refuses."""
import os
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

from conftest import PATIENCE, LogReader, ca_list, connect, free_ports, pair, sees_end

HAPROXY = "/usr/sbin/haproxy"
SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"

# Fields of a version 2 header.
ALPN, AUTHORITY, SSL_FIELD = 0x01, 0x02, 0x20
SSL_VERSION, SSL_CN, SSL_CIPHER = 0x21, 0x22, 0x23
CLIENT_SSL, CLIENT_CERT_CONN, CLIENT_CERT_SESS = 0x01, 0x02, 0x04


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += piece
    return data


def tlv_list(data):
    fields = {}
    while data:
        kind, length = data[0], struct.unpack("!H", data[1:3])[0]
        fields[kind] = data[3:3 + length]
        data = data[3 + length:]
    return fields


def read_header(conn):
    """Reads one PROXY header off `conn` and nothing more: a dict with the
    version, the command, (address, port) of source and destination (None
    when the header carries none) and the version 2 fields."""
    start = recv_exact(conn, 6)
    if start == b"PROXY ":
        line = start
        while not line.endswith(b"\r\n"):
            line += recv_exact(conn, 1)
        parts = line[:-2].decode().split(" ")
        if parts[1] == "UNKNOWN":
            return {"version": 1, "command": "PROXY", "source": None, "destination": None}
        return {"version": 1, "command": "PROXY", "family": parts[1],
                "source": (parts[2], int(parts[4])), "destination": (parts[3], int(parts[5]))}
    fixed = start + recv_exact(conn, 10)
    assert fixed[:12] == SIGNATURE, fixed
    body = recv_exact(conn, struct.unpack("!H", fixed[14:16])[0])
    header = {"version": 2, "command": "PROXY" if fixed[12] & 0x0F else "LOCAL",
              "source": None, "destination": None, "tlvs": {}}
    family, size = {0x11: (socket.AF_INET, 4), 0x21: (socket.AF_INET6, 16)}.get(
        fixed[13], (None, 0))
    if family is not None:
        ports = struct.unpack("!HH", body[2 * size:2 * size + 4])
        header["source"] = (socket.inet_ntop(family, body[:size]), ports[0])
        header["destination"] = (socket.inet_ntop(family, body[size:2 * size]), ports[1])
        body = body[2 * size + 4:]
    header["tlvs"] = tlv_list(body)
    return header


def ssl_field(value):
    client, verify = value[0], struct.unpack("!I", value[1:5])[0]
    return client, verify, tlv_list(value[5:])


def segments_in(sock):
    """The TCP segments `sock` has received, its handshake's included
    (tcpi_segs_in of struct tcp_info)."""
    return struct.unpack_from("I", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256),
                              140)[0]


class HeaderBackend:
    """A backend that expects a PROXY header on every connection: it records
    the header, sends `banner` (a protocol whose server speaks first) and
    echoes everything after the header. For each connection's first bytes
    after the header it records how many segments had come in by then."""

    def __init__(self, banner=b""):
        self.banner = banner
        self.first_segments = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.headers = []
        self.accepted = 0
        self._arrived = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self._arrived:
                self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(PATIENCE)
            try:
                header = read_header(conn)
            except (OSError, AssertionError, ValueError):
                return
            with self._arrived:
                self.headers.append(header)
                self._arrived.notify_all()
            try:
                if self.banner:
                    conn.sendall(self.banner)
                if data := conn.recv(65536):
                    with self._arrived:
                        self.first_segments.append(segments_in(conn))
                        self._arrived.notify_all()
                while data:
                    conn.sendall(data)
                    data = conn.recv(65536)
            except OSError:
                pass

    def header(self, index=0):
        with self._arrived:
            assert self._arrived.wait_for(lambda: len(self.headers) > index, PATIENCE)
            return self.headers[index]

    def first_data_segments(self, index=0):
        with self._arrived:
            assert self._arrived.wait_for(lambda: len(self.first_segments) > index, PATIENCE)
            return self.first_segments[index]

    def close(self):
        self.listener.close()


@pytest.fixture
def header_backend():
    backend = HeaderBackend()
    yield backend
    backend.close()


@pytest.fixture
def banner_backend():
    backend = HeaderBackend(banner=b"220 ready\r\n")
    yield backend
    backend.close()


class Haproxy:
    """HAProxy in the foreground, logging to its standard output; ready once
    a frontend of its own that rejects every connection accepts one. Without
    `noreuseport` two instances (of tests running side by side) that were
    handed the same free port would both listen on it and take each other's
    connections; with it the second fails to start."""

    def __init__(self, directory, config):
        ready = free_ports(1)[0]
        path = directory / "haproxy.cfg"
        path.write_text(
            "global\n  log stdout format raw local0\n  noreuseport\n"
            "defaults\n  mode tcp\n  log global\n  timeout connect 10s\n"
            "  timeout client 60s\n  timeout server 60s\n"
            + config +
            f"frontend ready\n  bind 127.0.0.1:{ready}\n  tcp-request connection reject\n")
        self.proc = subprocess.Popen([HAPROXY, "-db", "-f", str(path)], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.lines = []
        self._changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + PATIENCE
        while True:
            assert self.proc.poll() is None, self.output()
            try:
                socket.create_connection(("127.0.0.1", ready), timeout=PATIENCE).close()
                return
            except OSError:
                assert time.monotonic() < deadline, self.output()
                time.sleep(0.05)

    def _read(self):
        for raw in self.proc.stdout:
            with self._changed:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._changed.notify_all()

    def output(self):
        with self._changed:
            return list(self.lines)

    def line_with(self, text):
        with self._changed:
            found = self._changed.wait_for(
                lambda: any(text in line for line in self.lines), PATIENCE)
            assert found, self.lines
            return next(line for line in self.lines if text in line)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(PATIENCE)


@pytest.fixture
def start_haproxy(tmp_path):
    if not os.access(HAPROXY, os.X_OK):
        pytest.fail("haproxy is missing: scripts/install-deps installs it")
    started = []

    def start(config):
        started.append(Haproxy(tmp_path, config))
        return started[-1]

    yield start
    for h in started:
        h.stop()


def tls_listen(material, **extra):
    """The listen side of a TLS listener with the e2e server certificate."""
    return {"address": "127.0.0.1", "certs": [pair(material.server)], **extra}


def client_context(material, cert=None, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(material.ca))
    if cert:
        ctx.load_cert_chain(str(cert[0]), str(cert[1]))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def echo_once(sock, payload=b"ping"):
    sock.sendall(payload)
    assert recv_exact(sock, len(payload)) == payload


@pytest.mark.parametrize("send_proxy, listen_version, client_host", [
    ("send-proxy-v2", "v2", "::1"),
    ("send-proxy", "v1", "127.0.0.1"),
    ("send-proxy-v2", "any", "127.0.0.1"),
])
def test_balancer_header_reaches_the_backend(start_daemon, start_haproxy, header_backend,
                                             tls_material, send_proxy, listen_version,
                                             client_host):
    """client -> HAProxy (send-proxy) -> TLS listener (proxy-protocol) ->
    backend (a v2 header from quillmere): the backend and the connection log
    see the client's own address and port, though quillmere's connection came
    from HAProxy."""
    listen_port, front_port = free_ports(2)
    daemon = start_daemon({"connection-log": True, "tunnels": [{
        "listen": tls_listen(tls_material, port=listen_port, **{"proxy-protocol": listen_version}),
        "connect": {"address": "127.0.0.1", "port": header_backend.port,
                    "proxy-protocol": "v2"}}]})
    log = LogReader(daemon)
    start_haproxy(f"listen balancer\n  bind [{client_host}]:{front_port}\n"
                  f"  server quillmere 127.0.0.1:{listen_port} {send_proxy}\n")
    family = socket.AF_INET6 if ":" in client_host else socket.AF_INET
    raw = socket.create_connection((client_host, front_port), timeout=PATIENCE)
    assert raw.family == family
    client_address = raw.getsockname()[:2]
    ctx = client_context(tls_material)
    with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
        echo_once(tls)
    header = header_backend.header()
    assert header["source"] == client_address
    # One family for both: the listener's IPv4 address mapped beside an IPv6 client.
    listener = "::ffff:127.0.0.1" if family == socket.AF_INET6 else "127.0.0.1"
    assert header["destination"] == (listener, listen_port)
    (line,) = log.records(1)
    assert (line["client"], line["client_port"]) == client_address


@pytest.mark.parametrize("version, frontend_tls", [("v2", False), ("v1", False), ("v2", True)])
def test_haproxy_logs_the_client_our_header_names(start_daemon, start_haproxy, echo_backend,
                                                  tls_material, tmp_path, version, frontend_tls):
    """TLS client -> quillmere (connect proxy-protocol) -> HAProxy frontend with
    accept-proxy, plain or TLS (the header then leaves with quillmere's client
    hello): HAProxy's log names the client's address and, from a v2 header,
    the server name the client asked for."""
    listen_port, front_port = free_ports(2)
    bind_tls, connect_tls = "", {}
    if frontend_tls:
        pem = tmp_path / "frontend.pem"
        pem.write_text(tls_material.server[0].read_text() + tls_material.server[1].read_text())
        bind_tls = f" ssl crt {pem}"
        connect_tls = {"tls": True, "server-verify": "cert",
                       **ca_list(tls_material.ca, tls_material.server[0])}
    haproxy = start_haproxy(
        f"frontend pp\n  bind 127.0.0.1:{front_port} accept-proxy{bind_tls}\n"
        '  log-format "pp client=%ci:%cp authority=%[fc_pp_authority]"\n'
        f"  default_backend echo\nbackend echo\n  server e 127.0.0.1:{echo_backend.port}\n")
    start_daemon({"tunnels": [{
        "listen": tls_listen(tls_material, port=listen_port),
        "connect": {"address": "127.0.0.1", "port": front_port, "proxy-protocol": version,
                    **connect_tls}}]})
    raw = connect(listen_port)
    client_port = raw.getsockname()[1]
    with client_context(tls_material).wrap_socket(raw, server_hostname="localhost") as tls:
        echo_once(tls)
    line = haproxy.line_with(f"pp client=127.0.0.1:{client_port} ")
    authority = "localhost" if version == "v2" else "-"
    assert line.endswith(f"authority={authority}"), line


@pytest.mark.parametrize("listen_auth, send_cert, client_byte, verified, common_name", [
    # Verified against the CA: the only case whose verify result is 0.
    ({"client-auth": "required"}, True,
     CLIENT_SSL | CLIENT_CERT_CONN | CLIENT_CERT_SESS, True, b"client"),
    # Asked for and accepted, never checked: not verified.
    ({"client-auth": "any"}, True,
     CLIENT_SSL | CLIENT_CERT_CONN | CLIENT_CERT_SESS, False, b"client"),
    ({}, False, CLIENT_SSL, False, None),
])
def test_v2_header_carries_the_clients_tls_facts(start_daemon, header_backend, tls_material,
                                                 listen_auth, send_cert, client_byte, verified,
                                                 common_name):
    listen_port = free_ports(1)[0]
    auth = dict(listen_auth)
    if auth:
        auth.update(ca_list(tls_material.ca))
    start_daemon({"tunnels": [{
        "listen": tls_listen(tls_material, port=listen_port, custom="nextprotos: h2", **auth),
        "connect": {"address": "127.0.0.1", "port": header_backend.port,
                    "proxy-protocol": "v2"}}]})
    ctx = client_context(tls_material, tls_material.client if send_cert else None,
                         ["h2", "http/1.1"])
    raw = connect(listen_port)
    with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
        echo_once(tls)
        version, cipher = tls.version(), tls.cipher()[0]
    tlvs = header_backend.header()["tlvs"]
    assert tlvs[ALPN] == b"h2"
    assert tlvs[AUTHORITY] == b"localhost"
    client, verify, sub = ssl_field(tlvs[SSL_FIELD])
    assert client == client_byte
    assert (verify == 0) == verified
    assert sub[SSL_VERSION] == version.encode()
    assert sub[SSL_CIPHER] == cipher.encode()
    assert sub.get(SSL_CN) == common_name


def v2_header(source, destination, command=0x21, tlvs=b""):
    """A version 2 header for a TCP over IPv4 connection."""
    block = (socket.inet_aton(source[0]) + socket.inet_aton(destination[0])
             + struct.pack("!HH", source[1], destination[1]) + tlvs)
    return SIGNATURE + bytes([command, 0x11]) + struct.pack("!H", len(block)) + block


CLAIMED = ("192.0.2.7", 40000)
V1_CLAIM = b"PROXY TCP4 192.0.2.7 198.51.100.1 40000 443\r\n"
V2_CLAIM = v2_header(CLAIMED, ("198.51.100.1", 443), tlvs=b"\x04\x00\x02ab")


@pytest.mark.parametrize("listen_version, pieces, claimed", [
    # A header split over several segments, the payload in the last one.
    ("v1", [V1_CLAIM[:9], V1_CLAIM[9:30], V1_CLAIM[30:] + b"payload"], True),
    ("v2", [V2_CLAIM[:5], V2_CLAIM[5:16], V2_CLAIM[16:20], V2_CLAIM[20:] + b"payload"], True),
    ("any", [V1_CLAIM + b"payload"], True),
    # A balancer's health check: relayed under the real addresses.
    ("v2", [v2_header(("0.0.0.0", 0), ("0.0.0.0", 0), command=0x20) + b"payload"], False),
    ("v1", [b"PROXY UNKNOWN\r\npayload"], False),
])
def test_plain_listener_takes_the_header_and_relays_what_follows(
        start_daemon, header_backend, listen_version, pieces, claimed):
    listen_port = free_ports(1)[0]
    start_daemon({"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": listen_port,
                   "proxy-protocol": listen_version},
        "connect": {"address": "127.0.0.1", "port": header_backend.port,
                    "proxy-protocol": "v1"}}]})
    with connect(listen_port) as client:
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for piece in pieces[:-1]:
            client.sendall(piece)
            time.sleep(0.05)  # lets each piece go out as a segment of its own
        client.sendall(pieces[-1])
        assert recv_exact(client, 7) == b"payload"
        real = client.getsockname()[:2]
    header = header_backend.header()
    assert header["source"] == (CLAIMED if claimed else real)
    assert header["destination"] == ("127.0.0.1", listen_port)


class MemoryTls:
    """A TLS client over memory buffers on `sock`, so that a test decides
    which of its bytes leave together: `opening` with the client hello, and
    the client's Finished, which the handshake leaves unsent, with the first
    write."""

    def __init__(self, sock, material, opening=b""):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = client_context(material).wrap_bio(self.incoming, self.outgoing,
                                                     server_hostname="localhost")
        with pytest.raises(ssl.SSLWantReadError):
            self.tls.do_handshake()
        sock.sendall(opening + self.outgoing.read())
        while True:
            try:
                self.tls.do_handshake()
                return
            except ssl.SSLWantReadError:
                sock.sendall(self.outgoing.read())
                self._receive("closed during the handshake")

    def _receive(self, what):
        data = self.sock.recv(65536)
        assert data, what
        self.incoming.write(data)

    def send(self, data):
        """`data` in one segment with all the client still had to send."""
        self.tls.write(data)
        self.sock.sendall(self.outgoing.read())

    def read_exact(self, n):
        got = b""
        while len(got) < n:
            try:
                got += self.tls.read(n - len(got))
            except ssl.SSLWantReadError:
                self._receive(f"closed after {len(got)} of {n} bytes")
        return got


def test_client_hello_in_the_header_segment(start_daemon, header_backend, tls_material):
    """The header and the TLS client hello in one segment: the listener takes
    the header off and leaves the hello to the handshake."""
    listen_port = free_ports(1)[0]
    start_daemon({"tunnels": [{
        "listen": tls_listen(tls_material, port=listen_port, **{"proxy-protocol": "v2"}),
        "connect": {"address": "127.0.0.1", "port": header_backend.port,
                    "proxy-protocol": "v2"}}]})
    with connect(listen_port) as sock:
        client = MemoryTls(sock, tls_material, opening=V2_CLAIM)
        client.send(b"ping")
        assert client.read_exact(4) == b"ping"
    assert header_backend.header()["source"] == CLAIMED


def one_write_segments():
    """The segments a server has received once a client's first write of a
    few bytes has arrived, on a connection of their own: what a backend sees
    when a header and the bytes after it leave together."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        with socket.create_connection(listener.getsockname()) as client:
            conn, _ = listener.accept()
            with conn:
                client.sendall(b"x" * 40)
                assert conn.recv(100)
                return segments_in(conn)


def header_to(backend, listen):
    return {"tunnels": [{"listen": listen, "connect": {
        "address": "127.0.0.1", "port": backend.port, "proxy-protocol": "v2"}}]}


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_header_leaves_with_the_bytes_the_client_has_sent(start_daemon, header_backend,
                                                          tls_material, tls):
    """Client bytes that have arrived by the time the backend is dialled
    leave in the header's segment, which spares the backend a wake-up. They
    arrive first on the plain listener with the balancer's header in front
    of them, and on the TLS listener with the client's Finished."""
    listen_port = free_ports(1)[0]
    listen = (tls_listen(tls_material, port=listen_port) if tls else
              {"address": "127.0.0.1", "port": listen_port, "proxy-protocol": "v2"})
    start_daemon(header_to(header_backend, listen))
    with connect(listen_port) as sock:
        if tls:
            client = MemoryTls(sock, tls_material)
            client.send(b"ping")
            assert client.read_exact(4) == b"ping"
        else:
            sock.sendall(V2_CLAIM + b"ping")
            assert recv_exact(sock, 4) == b"ping"
    assert header_backend.first_data_segments() == one_write_segments()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_header_does_not_wait_for_a_client_that_waits_for_the_server(
        start_daemon, banner_backend, tls_material, tls):
    """A protocol whose server speaks first (SMTP, IMAP): the client sends
    nothing, so the header leaves without client bytes to go with it, and
    the banner comes back."""
    listen_port = free_ports(1)[0]
    listen = (tls_listen(tls_material, port=listen_port) if tls else
              {"address": "127.0.0.1", "port": listen_port})
    start_daemon(header_to(banner_backend, listen))
    with connect(listen_port) as sock:
        if tls:
            with client_context(tls_material).wrap_socket(sock,
                                                          server_hostname="localhost") as conn:
                assert recv_exact(conn, len(banner_backend.banner)) == banner_backend.banner
        else:
            assert recv_exact(sock, len(banner_backend.banner)) == banner_backend.banner
    assert banner_backend.header()["version"] == 2


@pytest.mark.parametrize("listen_version, opening, then_close", [
    ("v2", b"GET / HTTP/1.0\r\n\r\n", False),      # no header at all
    ("v2", V1_CLAIM, False),                        # the other version
    ("v1", V2_CLAIM, False),
    ("v1", b"PROXY TCP4 192.0.2.7 nonsense\r\n", False),
    ("any", b"PROXY TCP4 " + b"1" * 120, False),    # no CRLF within 107 bytes
    ("v2", SIGNATURE + b"\x21\x11\x20\x00", False),  # claims 8192 bytes
    ("v2", V2_CLAIM[:20], True),                    # ends within the header
    ("any", b"", False),                            # silent past handshake-timeout
])
def test_listener_closes_a_connection_without_a_good_header(start_daemon, header_backend,
                                                            listen_version, opening,
                                                            then_close):
    listen_port = free_ports(1)[0]
    start_daemon({"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": listen_port, "handshake-timeout": 2,
                   "proxy-protocol": listen_version},
        "connect": {"address": "127.0.0.1", "port": header_backend.port,
                    "proxy-protocol": "v1"}}]})
    with connect(listen_port) as client:
        client.sendall(opening)
        if then_close:
            client.shutdown(socket.SHUT_WR)
        assert sees_end(client)
    # A good connection afterwards is the first that the backend ever sees.
    with connect(listen_port) as client:
        client.sendall((V2_CLAIM if listen_version == "v2" else V1_CLAIM) + b"x")
        assert recv_exact(client, 1) == b"x"
    assert header_backend.accepted == 1
    assert header_backend.header()["source"] == CLAIMED
