"""Messages to a local syslog socket: with `syslog` set, every message after
the launch reaches the socket the test binds, one datagram each, framed as
the C library's syslog() frames them (facility daemon, the message's
severity, "quillmere[PID]: "), and none of them shows on the terminal. A
socket that is not there does not stop the tunnels; what it missed is counted
once it is there. A bad value stops the start with exit status 2."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import PATIENCE, connect, free_ports, send_and_receive, sees_end, tunnel, wait_gone

BIN = os.path.abspath(os.environ["QUILLMERE_BIN"])

# <PRI>Mmm dd hh:mm:ss quillmere[PID]: TEXT
FRAME = re.compile(r"^<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d "
                   r"\d\d:\d\d:\d\d quillmere\[(\d+)\]: (.*)$", re.S)
DAEMON, ERR, WARNING, NOTICE = 3, 3, 4, 5


class Received:
    """A datagram as the syslog daemon reads it: facility, severity, PID, text."""

    def __init__(self, raw):
        m = FRAME.match(raw.decode())
        assert m, raw
        self.facility, self.severity = divmod(int(m.group(1)), 8)
        self.pid = int(m.group(3))
        self.text = m.group(4)

    def __repr__(self):
        return f"<{self.facility}.{self.severity} [{self.pid}] {self.text!r}>"


class SyslogSocket:
    """A datagram socket bound where `syslog` points, as a syslog daemon binds
    /dev/log."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.received = []

    def wait_for(self, text, timeout=PATIENCE):
        """Receives until a datagram holds `text`; returns that datagram."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for got in self.received:
                if text in got.text:
                    return got
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                self.received.append(Received(self.sock.recv(65536)))
            except socket.timeout:
                break
        raise AssertionError(f"{text!r} not received; got {self.received!r}")

    def close(self):
        self.sock.close()
        os.unlink(self.path)


@pytest.fixture
def socket_dir():
    """A short private directory: a socket's path must fit 107 bytes."""
    path = tempfile.mkdtemp(prefix="qm-syslog-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


class Run:
    """quillmere started from a configuration file, its terminal output in
    files (a daemon keeps the launcher's descriptors)."""

    def __init__(self, tmp_path, config, *args):
        self.path = tmp_path / "config.json"
        self.path.write_text(json.dumps(config))
        self.out = tmp_path / "stdout"
        self.err = tmp_path / "stderr"
        # Read through paths of their own: a seek on the descriptors handed
        # over would move where the program writes.
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.proc = subprocess.Popen([BIN, *args, "--config", str(self.path)],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.pid = None  # of the process that carries the tunnels

    def terminal(self):
        return self.out.read_text(), self.err.read_text()

    def stop(self):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(PATIENCE)
        if self.pid is not None and self.pid != self.proc.pid:
            wait_gone(self.pid)


def start(tmp_path, config, mode, mono):
    """Runs in the foreground, or as a daemon that the launcher leaves
    behind; the pid of the process that carries the tunnels is learnt from
    --show-pid."""
    args = ["--show-pid"] + (["--mono"] if mono else [])
    run = Run(tmp_path, config, *args, *(["--foreground"] if mode == "foreground" else []))
    if mode == "daemon":
        assert run.proc.wait(PATIENCE) == 0, run.terminal()
    deadline = time.monotonic() + PATIENCE
    while run.pid is None and time.monotonic() < deadline:
        m = re.search(r"Quillmere PID: (?:\x1b\[[0-9;]*m)*(\d+)", run.terminal()[0])
        if m:
            run.pid = int(m.group(1))
        time.sleep(0.02)
    assert run.pid is not None, run.terminal()
    if mode == "foreground":
        assert run.pid == run.proc.pid
    return run


@pytest.mark.parametrize("mode, mono", [("foreground", False), ("daemon", True)])
def test_messages_go_to_the_syslog_socket_and_not_to_the_terminal(tmp_path, socket_dir,
                                                                  echo_backend, mode, mono):
    log = SyslogSocket(os.path.join(socket_dir, "log"))
    refused, failing, serving = free_ports(3)  # nothing listens on `refused`
    config = {"tunnels": [tunnel(failing, refused), tunnel(serving, echo_backend.port)],
              "syslog": log.path}
    run = start(tmp_path, config, mode, mono)
    try:
        note = log.wait_for("Start successfully.")
        assert (note.facility, note.severity, note.pid) == (DAEMON, NOTICE, run.pid)
        assert note.text == "Start successfully."

        with connect(failing) as client:
            assert sees_end(client)
        warning = log.wait_for("Failed to dial")
        assert (warning.facility, warning.severity, warning.pid) == (DAEMON, WARNING, run.pid)
        # The warning's two lines as one, without colours.
        assert re.fullmatch(r"Failed to dial to backend server: <127\.0\.0\.1:%d -> "
                            r"127\.0\.0\.1:%d>\. Error: connect 127\.0\.0\.1:%d: "
                            r"Connection refused\." % (failing, refused, refused),
                            warning.text), warning.text
        with connect(serving) as client:
            assert send_and_receive(client, b"through", 7) == b"through"
    finally:
        run.stop()
    out, err = run.terminal()
    assert err == ""
    assert "Start successfully" not in out and "Failed to dial" not in out
    assert all("\x1b" not in got.text for got in log.received)
    log.close()


def test_a_fatal_message_after_the_launch_is_an_error(tmp_path, socket_dir):
    log = SyslogSocket(os.path.join(socket_dir, "log"))
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    run = Run(tmp_path, {"tunnels": [tunnel(port, 9)], "syslog": log.path}, "--mono",
              "--foreground")
    try:
        assert run.proc.wait(PATIENCE) == 4
        failed = log.wait_for(str(port))
        assert failed.severity == WARNING
        aborted = log.wait_for("No tunnels were activated.")
        assert (aborted.facility, aborted.severity, aborted.pid) == (DAEMON, ERR, run.proc.pid)
        assert run.terminal()[1] == ""
    finally:
        taken.close()
        log.close()


def test_an_absent_socket_stops_no_tunnel_and_what_it_missed_is_counted(tmp_path, socket_dir,
                                                                         echo_backend):
    path = os.path.join(socket_dir, "log")
    refused, failing, serving = free_ports(3)
    config = {"tunnels": [tunnel(failing, refused), tunnel(serving, echo_backend.port)],
              "syslog": path}
    run = start(tmp_path, config, "foreground", True)
    try:
        connect(serving).close()
        with connect(serving) as client:
            assert send_and_receive(client, b"no syslog", 9) == b"no syslog"
        # The terminal is told once that messages are lost, and why.
        deadline = time.monotonic() + PATIENCE
        while "Error: connect " not in run.terminal()[1] and time.monotonic() < deadline:
            time.sleep(0.05)
        err = run.terminal()[1]
        assert err == (f"WARNING: Failed to send a message to syslog socket {path}; messages "
                       "are dropped and counted until it takes them again.\n"
                       f"         Error: connect {path}: No such file or directory.\n")

        # Once a syslog daemon binds the socket, the next message brings the
        # count of the one it missed ("Start successfully.") first.
        log = SyslogSocket(path)
        with connect(failing) as client:
            assert sees_end(client)
        dropped = log.wait_for("Dropped")
        assert dropped.text == f"Dropped 1 messages while syslog socket {path} could not be reached."
        assert dropped.severity == WARNING
        log.wait_for("Failed to dial")
        assert len(log.received) == 2 and log.received[0] is dropped, log.received
        assert run.terminal()[1] == err
        log.close()
    finally:
        run.stop()


def test_a_reload_that_changes_the_socket_is_refused(tmp_path, socket_dir, echo_backend):
    log = SyslogSocket(os.path.join(socket_dir, "log"))
    serving = free_ports(1)[0]
    config = {"tunnels": [tunnel(serving, echo_backend.port)], "syslog": log.path}
    run = start(tmp_path, config, "foreground", True)
    try:
        log.wait_for("Start successfully.")
        run.path.write_text(json.dumps(dict(config, syslog=log.path + "-new")))
        os.kill(run.pid, signal.SIGHUP)
        refused = log.wait_for("Reload refused.")
        assert refused.severity == WARNING
        assert refused.text == "Reload refused. Error: restart needed: the syslog socket changed."
        with connect(serving) as client:
            assert send_and_receive(client, b"same", 4) == b"same"
    finally:
        run.stop()
    assert run.terminal()[1] == ""
    log.close()


@pytest.mark.parametrize("value, status, error", [
    ("", 2, 'invalid value at syslog: found the string "", expected the absolute path of a '
            "Unix socket, at most 107 bytes long"),
    ("dev/log", 2, 'invalid value at syslog: found the string "dev/log", expected the absolute '
                   "path of a Unix socket, at most 107 bytes long"),
    (True, 3, "invalid value at syslog: found the boolean true, expected a string"),
])
def test_a_bad_value_stops_the_start_naming_the_key(tmp_path, free_port, value, status, error):
    port = free_port()
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"tunnels": [tunnel(port, 9)], "syslog": value}))
    r = subprocess.run([BIN, "--mono", "--foreground", "--config", str(path)],
                       capture_output=True, text=True, timeout=PATIENCE,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == status
    assert f"         Error: {error}.\n" in r.stderr


def test_showcfg_shows_the_socket_only_when_set(tmp_path, free_port):
    path = tmp_path / "config.json"
    base = {"tunnels": [tunnel(free_port(), 9)], "stop-timeout": 5}
    for config, shown in ((base, None), (dict(base, syslog="/dev/log"), "/dev/log")):
        path.write_text(json.dumps(config))
        r = subprocess.run([BIN, "--mono", "--showcfg", "--config", str(path)],
                           capture_output=True, text=True, timeout=PATIENCE,
                           stdin=subprocess.DEVNULL)
        assert (r.returncode, r.stderr) == (0, "")
        if shown is None:
            assert "syslog" not in r.stdout
        else:
            assert '    "stop-timeout": 5,\n    "syslog": "/dev/log"\n}\n' in r.stdout


def test_connection_log_lines_go_to_the_syslog_socket_as_information(tmp_path, socket_dir,
                                                                      echo_backend):
    log = SyslogSocket(os.path.join(socket_dir, "log"))
    (serving,) = free_ports(1)
    config = {"tunnels": [tunnel(serving, echo_backend.port)], "syslog": log.path,
              "connection-log": True}
    run = start(tmp_path, config, "foreground", True)
    try:
        log.wait_for("Start successfully.")
        with connect(serving) as client:
            assert send_and_receive(client, b"through", 7) == b"through"
        line = log.wait_for('"tunnel":')
        assert (line.facility, line.severity, line.pid) == (DAEMON, 6, run.pid)
        record = json.loads(line.text)
        assert (record["bytes_up"], record["bytes_down"]) == (7, 7)
    finally:
        run.stop()
    out, err = run.terminal()
    assert '"tunnel":' not in out and err == ""
    log.close()
