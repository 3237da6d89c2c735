"""Reloading a running process: the control channel it is reached through,
and the commands that use it."""
import hashlib
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import PATIENCE, tunnel


def channel_name(config):
    return "@quillmere/" + hashlib.sha256(os.path.abspath(config).encode()).hexdigest()


def unix_socket_names():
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
    return unix_socket_names().get(m.group(1))


@pytest.fixture
def launched(quillmere_bin, tmp_path):
    """launched(config_path, *extra) runs a launch (`quillmere --mono
    --show-pid --config FILE ...`) and returns (process, pid of the process
    that carries the tunnels) once it reports success. Every such process is
    killed afterwards."""
    pids = []
    procs = []

    def launch(config, *extra):
        p = subprocess.Popen([quillmere_bin, "--mono", "--show-pid", "--config", str(config),
                              *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=str(tmp_path)),
                             text=True)
        procs.append(p)
        deadline = time.monotonic() + PATIENCE
        line = ""
        while "Quillmere PID:" not in line and time.monotonic() < deadline:
            line = p.stdout.readline()
            assert line, p.stderr.read() if p.poll() is not None else "no PID line"
        pid = int(line.split()[-1])
        pids.append(pid)
        return p, pid

    yield launch
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for p in procs:
        p.wait(timeout=PATIENCE)


def write_config(path, listen_port, backend_port):
    path.write_text(json.dumps({"tunnels": [tunnel(listen_port, backend_port)]}))
    return path


@pytest.mark.parametrize("mode", ["daemon", "foreground"])
def test_tunnel_process_holds_the_channel_of_its_configuration(launched, tmp_path, free_port, mode):
    config = write_config(tmp_path / "config.json", free_port(), free_port())
    extra = ["--foreground"] if mode == "foreground" else []
    first, pid = launched(config, *extra)
    if mode == "daemon":
        assert first.wait(timeout=PATIENCE) == 0
        # The daemon gets the launcher's socket as its descriptor 3.
        assert socket_at(pid, 3)[0] == channel_name(config)
    else:
        assert pid == first.pid
        held = [socket_at(pid, fd) for fd in os.listdir(f"/proc/{pid}/fd")
                if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")]
        assert any(h and h[0] == channel_name(config) for h in held), held

    # A second process for the same file starts, warned that it cannot be
    # reloaded; the first one keeps the channel.
    second = subprocess.run([os.environ["QUILLMERE_BIN"], "--mono", "--config", str(config)],
                            capture_output=True, text=True, timeout=PATIENCE,
                            stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert second.returncode == 0, second.stderr
    assert (f"WARNING: Failed to open the control socket of {config}; this process cannot be "
            "reloaded.\n") in second.stderr
    assert "Address already in use" in second.stderr
