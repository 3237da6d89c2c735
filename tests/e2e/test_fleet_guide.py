"""The README's "Running a fleet", run as written on loopback: its marked
blocks are read from README.md and run for real, with each host's directory,
address and port and this machine's user put in place of the guide's. Two
hosts are two instances, each with a directory of its own standing for its
/etc/quillmere, behind HAProxy; the backend reads the header quillmere
writes, so it tells which instance served a connection and whose address
it claimed."""
import collections
import getpass
import grp
import os
import pathlib
import re
import shutil
import signal
import ssl
import subprocess

import pytest

from conftest import PATIENCE, Daemon, connect, free_ports, openssl
from test_proxy_protocol import client_context, recv_exact
from test_proxy_protocol import header_backend, start_haproxy  # noqa: F401 (fixtures)
from test_reload import der

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = os.path.abspath(os.environ["QUILLMERE_BIN"])
HOSTS = ("10.0.0.11", "10.0.0.12")
BLOCKS = {"haproxy", "config", "keys", "rotate", "reload", "unit"}


def guide():
    text = (ROOT / "README.md").read_text()
    return text.split("\n## Running a fleet\n", 1)[1].split("\n## ", 1)[0]


def guide_blocks():
    """name -> text of each fenced block after a `<!-- fleet: name -->` line."""
    return dict(re.findall(r"<!-- fleet: (\S+) -->\n```[a-z]*\n(.*?)```\n", guide(), re.S))


def put_in_place(text, replacements):
    """`text` with each of the guide's values replaced; every one of them
    must be there, so that a changed guide cannot run against real hosts."""
    for old, new in replacements.items():
        assert old in text, (old, text)
        text = text.replace(old, str(new))
    return text


class Host:
    """One host of the guide: its directory, listener port and instance."""

    def __init__(self, index, directory, port):
        self.name, self.address = f"q{index + 1}", HOSTS[index]
        self.dir, self.port = directory, port
        self.dir.mkdir(parents=True)
        self.daemon = None

    def here(self, text):
        """A command of the guide as it runs on this host."""
        return text.replace("/etc/quillmere", str(self.dir)).replace("/usr/bin/quillmere", BIN)

    def start(self, blocks):
        """Starts the instance by the unit's ExecStart command."""
        command = self.here(unit_line(blocks, "ExecStart")).split()
        self.daemon = Daemon(command, self.dir / "config.json")
        assert self.daemon.wait_for("Start successfully."), self.daemon.stderr_lines()

    def run(self, block, blocks):
        """Runs a shell block of the guide here. `systemctl reload quillmere`
        runs what it runs under the unit: its ExecReload command."""
        execreload = unit_line(blocks, "ExecReload")
        script = self.here(block.replace("systemctl reload quillmere", execreload))
        script = script.replace("quillmere:quillmere",
                                f"{getpass.getuser()}:{grp.getgrgid(os.getgid()).gr_name}")
        path = os.path.dirname(BIN) + os.pathsep + os.environ["PATH"]
        r = subprocess.run(["sh", "-e", "-c", script], capture_output=True, text=True,
                           timeout=PATIENCE, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, PATH=path))
        # The guide's --check is run without --mono.
        r.stderr = re.sub(r"\x1b\[[0-9;]*m", "", r.stderr)
        return r


def unit_line(blocks, key):
    [line] = [ln for ln in blocks["unit"].splitlines() if ln.startswith(key + "=")]
    return line.split("=", 1)[1]


# One connection through the balancer: the host that served it, whether the
# session was resumed, the session, the client's address, the header the
# backend read and the certificate served.
Visit = collections.namedtuple("Visit", "host reused session client header cert")


class Fleet:
    """HAProxy from the guide's configuration in front of two hosts set up as
    the guide says; `visit` makes one TLS connection through the balancer."""

    def __init__(self, tmp_path, material, backend, start_haproxy):
        self.blocks = guide_blocks()
        self.backend, self.ctx = backend, client_context(material)
        self.material = material
        ports = free_ports(2)
        self.hosts = [Host(i, tmp_path / f"host{i + 1}" / "etc/quillmere", port)
                      for i, port in enumerate(ports)]
        self.by_port = {h.port: h for h in self.hosts}
        first = self.hosts[0]
        made = first.run(self.blocks["keys"], self.blocks)
        assert made.returncode == 0, made.stderr
        assert oct((first.dir / "ticket.keys").stat().st_mode & 0o777) == "0o600"
        for host in self.hosts:
            shutil.copy(material.server[0], host.dir / "server.crt")
            shutil.copy(material.server[1], host.dir / "server.key")
            if host is not first:
                self.copy_keys(host)
            (host.dir / "config.json").write_text(put_in_place(self.blocks["config"], {
                f'"address": "{HOSTS[0]}"': '"address": "127.0.0.1"',
                '"port": 8443': f'"port": {host.port}',
                '"port": 8080': f'"port": {backend.port}'}))
            host.start(self.blocks)
        # Chosen only now: a port left free while the hosts start could be
        # handed to a test running beside this one.
        front = free_ports(1)[0]
        self.haproxy = start_haproxy(put_in_place(self.blocks["haproxy"], {
            "bind :443": f"bind 127.0.0.1:{front}",
            **{f"{h.address}:8443": f"127.0.0.1:{h.port}" for h in self.hosts}}))
        self.front = front
        self.visits = 0

    def copy_keys(self, host):
        shutil.copy(self.hosts[0].dir / "ticket.keys", host.dir / "ticket.keys")

    def visit(self, session=None, ctx=None):
        """One connection through the balancer that sends a few bytes and
        reads their echo (and with them the session tickets)."""
        raw = connect(self.front)
        client = raw.getsockname()[:2]
        with (ctx or self.ctx).wrap_socket(raw, server_hostname="localhost",
                                           session=session) as tls:
            tls.sendall(b"ping")
            assert recv_exact(tls, 4) == b"ping"
            session, reused = tls.session, tls.session_reused
            cert = tls.getpeercert(binary_form=True)
        header = self.backend.header(self.visits)
        self.visits += 1
        return Visit(self.by_port[header["destination"][1]], reused, session, client, header,
                     cert)

    def visits_to_both(self, count=2, **kwargs):
        """`count` visits, which the balancer sends to both hosts in turn."""
        made = [self.visit(**kwargs) for _ in range(count)]
        assert {v.host.name for v in made} == {"q1", "q2"}
        return made

    def reload_every_host(self):
        for host in self.hosts:
            r = host.run(self.blocks["reload"], self.blocks)
            assert r.returncode == 0, r.stderr
            assert "SUCCESS: Configuration check passed." in r.stderr
            assert "SUCCESS: Reload successfully: 1 kept, 0 new, 0 removed." in r.stderr


@pytest.fixture
def fleet(tmp_path, tls_material, header_backend, start_haproxy):  # noqa: F811
    made = Fleet(tmp_path, tls_material, header_backend, start_haproxy)
    yield made
    for host in made.hosts:
        if host.daemon:
            host.daemon.kill()


def test_every_block_of_the_guide_is_marked_and_the_unit_is_quoted_as_shipped():
    blocks = guide_blocks()
    assert set(blocks) == BLOCKS
    assert guide().count("\n```") == 2 * len(BLOCKS), "a block without a fleet marker"
    unit = (ROOT / "packaging/quillmere.service").read_text().replace("@QM_BINDIR@", "/usr/bin")
    for line in blocks["unit"].splitlines():
        assert line in unit.splitlines(), line


def test_balancer_passes_the_client_and_sessions_resume_on_either_host(fleet):
    first = fleet.visit()
    assert not first.reused
    assert first.header["source"] == first.client
    assert first.header["destination"] == ("127.0.0.1", first.host.port)
    later = fleet.visits_to_both(4, session=first.session)
    assert [v.reused for v in later] == [True] * 4
    assert [v.header["source"] for v in later] == [v.client for v in later]


def test_ticket_keys_rotate_by_appending_and_reloading(fleet):
    first, second = fleet.hosts
    old = fleet.visit().session
    lines = (first.dir / "ticket.keys").read_text().splitlines()

    def rotate():
        r = first.run(fleet.blocks["rotate"], fleet.blocks)
        assert r.returncode == 0, r.stderr
        fleet.copy_keys(second)
        fleet.reload_every_host()

    rotate()
    rotated = (first.dir / "ticket.keys").read_text().splitlines()
    assert rotated[:3] == lines and len(rotated) == 4
    # The key that encrypted before still decrypts; the next one encrypts.
    assert [v.reused for v in fleet.visits_to_both(session=old)] == [True, True]
    new = fleet.visit().session
    rotate()
    # Two rotations later the first key is gone, on both hosts.
    assert [v.reused for v in fleet.visits_to_both(session=old)] == [False, False]
    assert [v.reused for v in fleet.visits_to_both(session=new)] == [True, True]


def test_certificate_rotates_by_check_and_reload(fleet, tmp_path):
    no_check = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    no_check.check_hostname, no_check.verify_mode = False, ssl.CERT_NONE
    old = der(fleet.material.server[0])
    crt, key = tmp_path / "renewed.crt", tmp_path / "renewed.key"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(key), "-out", str(crt), "-subj", "/CN=localhost", "-days", "2")
    # A certificate put in place without its key fails the check: no reload.
    first = fleet.hosts[0]
    shutil.copy(crt, first.dir / "server.crt")
    r = first.run(fleet.blocks["reload"], fleet.blocks)
    assert r.returncode == 2, r.stderr
    assert "Reload" not in r.stderr
    assert {v.cert for v in fleet.visits_to_both(ctx=no_check)} == {old}

    for host in fleet.hosts:
        shutil.copy(crt, host.dir / "server.crt")
        shutil.copy(key, host.dir / "server.key")
    fleet.reload_every_host()
    assert {v.cert for v in fleet.visits_to_both(ctx=no_check)} == {der(crt)}


def test_health_check_takes_a_stopped_host_out_and_back_in(fleet):
    second = fleet.hosts[1]
    status, _, _ = second.daemon.finish(signal.SIGTERM)
    assert status == 0
    fleet.haproxy.line_with("quillmere/q2 is DOWN")
    assert {fleet.visit().host.name for _ in range(3)} == {"q1"}
    second.start(fleet.blocks)
    fleet.haproxy.line_with("quillmere/q2 is UP")
    fleet.visits_to_both()
