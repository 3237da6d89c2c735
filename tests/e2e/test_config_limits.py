"""The connection-limit keys as a user writes them: any case, shown by
--showcfg only when set, accepted by a starting daemon, and refused with exit
status 2 before anything starts when out of range; likewise a proxy-protocol
value that is none of its words."""
import json
import os
import socket
import subprocess

import pytest

from conftest import connect, send_and_receive

BIN = os.path.abspath(os.environ["QUILLMERE_BIN"])


def config(listen_port, listen=None, connect=None, top=None):
    c = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": listen_port, **(listen or {})},
                      "connect": {"address": "127.0.0.1", "port": 9, **(connect or {})}}]}
    c.update(top or {})
    return c


def run(path, *args):
    return subprocess.run([BIN, *args, "--mono", "--config", str(path)], capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.mark.parametrize("where, key, value, shown, limit", [
    ("listen", "handshake-timeout", -1, "tunnels[0].listen.handshake-timeout", 2147483647),
    ("listen", "Close-Timeout", -60, "tunnels[0].listen.close-timeout", 2147483647),
    ("listen", "keepalive", 32768, "tunnels[0].listen.keepalive", 32767),
    ("listen", "idle-timeout", -2147483648, "tunnels[0].listen.idle-timeout", 2147483647),
    ("listen", "MAX-CONNECTIONS", -1, "tunnels[0].listen.max-connections", 2147483647),
    ("connect", "keepalive", -30, "tunnels[0].connect.keepalive", 32767),
    ("top", "stop-timeout", -5, "stop-timeout", 2147483647),
])
def test_out_of_range_value_stops_before_anything_starts(tmp_path, free_port, where, key, value,
                                                         shown, limit):
    port = free_port()
    path = tmp_path / "config.json"
    expected = (f"ABORTED: Invalid setting in configuration file: {path}.\n"
                f"         Error: invalid value at {shown}: found the number {value}, "
                f"expected an integer from 0 to {limit}.\n")
    # A daemon removes its hand-over file, so each command reads a fresh copy.
    text = json.dumps(config(port, **{where: {key: value}}))
    for command in (["--foreground"], ["--daemon"], ["--showcfg"]):
        path.write_text(text)
        r = run(path, *command)
        assert (r.returncode, r.stderr) == (2, expected), command
        assert not listening(port)


@pytest.mark.parametrize("where, value, words", [
    ("listen", "v3", '"v1", "v2" or "any"'),
    ("listen", "", '"v1", "v2" or "any"'),
    ("connect", "any", '"v1" or "v2"'),
    ("connect", "V2", '"v1" or "v2"'),
])
def test_unknown_proxy_protocol_stops_before_anything_starts(tmp_path, free_port, where, value,
                                                             words):
    port = free_port()
    path = tmp_path / "config.json"
    expected = (f"ABORTED: Invalid setting in configuration file: {path}.\n"
                f"         Error: invalid value at tunnels[0].{where}.proxy-protocol: found the "
                f'string "{value}", expected {words}.\n')
    text = json.dumps(config(port, **{where: {"proxy-protocol": value}}))
    for command in (["--foreground"], ["--daemon"], ["--showcfg"]):
        path.write_text(text)
        r = run(path, *command)
        assert (r.returncode, r.stderr) == (2, expected), command
        assert not listening(port)


def test_wrong_type_is_a_read_error_with_its_path(tmp_path, free_port):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config(free_port(), listen={"idle-timeout": "30"})))
    r = run(path, "--foreground")
    assert r.returncode == 3
    assert ('Error: invalid value at tunnels[0].listen.idle-timeout: found the string "30", '
            "expected an integer.") in r.stderr


def test_showcfg_shows_set_keys_only_after_the_others(tmp_path, free_port):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config(free_port(), listen={"KeepAlive": 0, "max-connections": 10},
                                      connect={"keepalive": 45}, top={"stop-timeout": 20})))
    r = run(path, "--showcfg")
    assert (r.returncode, r.stderr) == (0, "")
    out = r.stdout
    assert '"custom": "",\n                "keepalive": 0,\n' \
           '                "max-connections": 10\n            },' in out
    assert '"custom": "",\n                "keepalive": 45\n            }' in out
    assert '    ],\n    "stop-timeout": 20\n}\n' in out
    for unset in ("handshake-timeout", "close-timeout", "idle-timeout"):
        assert unset not in out


def test_daemon_starts_with_every_key_set(start_daemon, free_port, echo_backend):
    port = free_port()
    c = config(port, listen={"handshake-timeout": 10, "close-timeout": 0, "keepalive": 0,
                             "idle-timeout": 600, "max-connections": 100},
               connect={"keepalive": 60}, top={"stop-timeout": 5})
    c["tunnels"][0]["connect"]["port"] = echo_backend.port
    daemon = start_daemon(c)
    with connect(port) as sock:
        assert send_and_receive(sock, b"limits", 6) == b"limits"
    assert daemon.running()
    assert daemon.stderr_lines() == ["SUCCESS: Start successfully."]
