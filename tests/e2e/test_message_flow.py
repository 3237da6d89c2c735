"""Messages never hold up the tunnels: with standard error a pipe that nobody
reads, tunnels keep serving, and what could not be written is counted."""
import fcntl
import json
import os
import re
import select
import subprocess
import time

from conftest import PATIENCE, connect, free_ports, send_and_receive, tunnel

DIAL_FAILED = re.compile(r"^WARNING: Failed to dial to backend server: <[^<]*>\.$")
SUPPRESSED = re.compile(r"^WARNING: Suppressed (\d+) repeats of: Failed to dial to backend "
                        r"server: <[^<]*>\.$")
DROPPED = re.compile(r"^WARNING: Dropped (\d+) messages while standard error was not read\.$")


def read_until(fd, buffer, done, timeout=PATIENCE):
    """Reads `fd` into `buffer` until done(buffer) holds or the time is up."""
    deadline = time.monotonic() + timeout
    while not done(buffer) and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            buffer += chunk
    return done(buffer)


def accounted(text):
    """Failed dials written, or counted in a report; None when a line is
    anything else or a warning lacks its error line."""
    lines = text.decode().split("\n")
    total, i = 0, 0
    while i < len(lines) - 1:
        line = lines[i]
        if DIAL_FAILED.match(line):
            if not lines[i + 1].startswith("         Error: connect 127.0.0.1:"):
                return None
            total, i = total + 1, i + 2
            continue
        m = SUPPRESSED.match(line) or DROPPED.match(line)
        if m is None:
            return None
        total, i = total + int(m.group(1)), i + 1
    return total


def test_unread_standard_error_never_stops_a_tunnel(quillmere_bin, tmp_path, echo_backend):
    refused, failing, serving = free_ports(3)  # nothing listens on `refused`
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"tunnels": [tunnel(failing, refused),
                                            tunnel(serving, echo_backend.port)]}))
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([quillmere_bin, "--daemon", "--mono", "--config", str(path)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end)
    os.close(write_end)
    try:
        # One page: a few dozen warnings would fill it.
        fcntl.fcntl(read_end, fcntl.F_SETPIPE_SZ, 4096)
        started = b"SUCCESS: Start successfully.\n"
        out = bytearray()
        assert read_until(read_end, out, lambda b: started in b), out
        # From here on nobody reads, while 2,000 dials fail.
        for i in range(2000):
            with connect(failing) as client:
                client.settimeout(PATIENCE)
                assert client.recv(1) == b""
            if i % 400 == 0:
                with connect(serving) as client:
                    assert send_and_receive(client, b"serving", 7) == b"serving"
        with connect(serving) as client:
            assert send_and_receive(client, b"still serving", 13) == b"still serving"
        assert proc.poll() is None

        # Reading again: every failed dial shows, or is counted, exactly once.
        rest = bytearray()
        assert read_until(read_end, rest, lambda b: accounted(b) == 2000), rest.decode()[-2000:]
        assert bytes(out).endswith(started) and out.count(b"\n") == 1
        assert select.select([read_end], [], [], 1.5)[0] == []  # nothing more to report
    finally:
        proc.kill()
        proc.wait()
        os.close(read_end)
