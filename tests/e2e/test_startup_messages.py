"""Start-up and configuration messages that tell the truth: misspelt keys and
keyword values, TLS settings that can never complete a handshake, the pass
phrase prompt without a terminal, and the success note."""
import json
import os
import re
import signal
import socket
import ssl
import subprocess

import pytest

import certs
from conftest import connect, free_ports, wait_gone

BIN = os.environ["QUILLMERE_BIN"]
PATIENCE = 60


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    return certs.make_material(str(tmp_path_factory.mktemp("material")))


def write(tmp_path, config):
    path = tmp_path / "quillmere.json"
    path.write_text(json.dumps(config))
    path.chmod(0o644)
    return str(path)


def plain_tunnel(port, backend=9):
    return {"listen": {"address": "127.0.0.1", "port": port},
            "connect": {"address": "127.0.0.1", "port": backend}}


def name(port, backend=9):
    return "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, backend)


def run_ending(config, *extra, stdin=subprocess.DEVNULL):
    """A start that must end by itself: (exit status, stdout, stderr)."""
    r = subprocess.run([BIN, "--mono", *extra, "--config", config], stdin=stdin,
                       capture_output=True, text=True, timeout=PATIENCE)
    return r.returncode, r.stdout, r.stderr


def read_until(stream, text):
    """Lines from a pipe up to and including the first that holds `text`."""
    seen = ""
    while text not in seen:
        line = stream.readline()
        if not line:
            raise AssertionError("%r never came; got %r" % (text, seen))
        seen += line
    return seen


def run_until_started(args, tmp_path):
    """Runs `args` until "Start successfully." was printed, then stops the
    process that runs the tunnels (the daemon, unless --foreground is among
    `args`). Returns standard error up to that line."""
    env = dict(os.environ, TMPDIR=str(tmp_path))
    proc = subprocess.Popen([BIN, "--mono", "--show-pid", *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    pid = None
    try:
        pid = int(re.search(r"Quillmere PID: (\d+)", read_until(proc.stdout, "PID")).group(1))
        err = read_until(proc.stderr, "Start successfully.")
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGTERM)
        if proc.poll() is None and pid != proc.pid:
            proc.kill()
        proc.wait(timeout=PATIENCE)
        # A daemon outlives its launcher: the next start binds the same
        # control socket, so it must have let go of it.
        if pid is not None:
            wait_gone(pid)
        proc.stdout.close()
        proc.stderr.close()
    return err


# Misspelt keys and keyword values.

UNKNOWN_VALUES = [
    ("listen", "client-auth", "require",
     'client-auth "require" is unknown: use "request", "any", "optional" or "required" '
     '(empty: no client certificate)'),
    ("listen", "client-verify", "certs",
     'client-verify "certs" is unknown: use "cert" (empty: no pinning)'),
    ("connect", "server-verify", "none",
     'server-verify "none" is unknown: use "skip" or "cert" (empty: ordinary verification)'),
]


@pytest.mark.parametrize("side,key,value,error", UNKNOWN_VALUES)
@pytest.mark.parametrize("mode", [["--foreground"], []])
def test_unknown_keyword_value_is_a_configuration_error(tmp_path, material, mode, side, key,
                                                        value, error):
    port, = free_ports(1)
    t = plain_tunnel(port)
    # A TLS listener whose pass phrase would be asked for: the check comes first.
    t["listen"]["certs"] = [{"cert": material["rsa.crt"], "key": material["rsa_des3.key"]}]
    t["listen"]["ca"] = [material["ca.crt"]]
    t[side][key] = value
    code, out, err = run_ending(write(tmp_path, {"tunnels": [t]}), *mode)
    assert code == 2
    assert err == ("ABORTED: Tunnel %s %s settings is invalid.\n"
                   "         Error: %s.\n" % (name(port), side, error))
    assert out.endswith("\n\n")


def test_accepted_spellings_and_empty_values_still_start(tmp_path):
    ports = free_ports(2)
    spelled = plain_tunnel(ports[0])
    spelled["listen"].update({"client-auth": " Request ", "client-verify": "CERT"})
    spelled["connect"]["server-verify"] = "Skip\t"
    empty = plain_tunnel(ports[1])
    empty["listen"].update({"client-auth": "", "client-verify": ""})
    empty["connect"]["server-verify"] = ""
    config = write(tmp_path, {"tunnels": [spelled, empty]})
    err = run_until_started(["--foreground", "--config", config], tmp_path)
    assert "WARNING" not in err and "ABORTED" not in err, err


def test_unknown_keys_are_warned_about_once_and_the_start_goes_on(tmp_path, material):
    port, backend = free_ports(2)
    t = plain_tunnel(port, backend)
    t["listen"]["client_auth"] = "required"
    t["connect"]["certs"] = [{"cert": material["rsa.crt"], "key": material["rsa.key"],
                              "pasphrase": "x"}]
    # cert_pem, key_pem and ca_pem are the program's own keys: never unknown.
    t["connect"]["ca_pem"] = []
    config = write(tmp_path, {"usr": "nobody", "tunnels": [t]})
    warnings = ("WARNING: Ignoring unknown configuration key usr.\n"
                "WARNING: Ignoring unknown configuration key tunnels[0].listen.client_auth.\n"
                "WARNING: Ignoring unknown configuration key "
                "tunnels[0].connect.certs[0].pasphrase.\n")
    # Through the daemon hand-over, which the daemon reads again.
    err = run_until_started(["--config", config], tmp_path)
    assert err == warnings + "SUCCESS: Start successfully.\n"
    err = run_until_started(["--foreground", "--config", config], tmp_path)
    assert err == warnings + "SUCCESS: Start successfully.\n"

    code, out, err = run_ending(config, "--showcfg")
    assert code == 0
    assert err == warnings
    assert "usr" not in out and "client_auth" not in out


# TLS settings under which no handshake can complete.

@pytest.mark.parametrize("side,custom,error", [
    ("listen", "minversion: tls1.3; maxversion: tls1.2",
     'Invalid custom setting: "minVersion: tls1.3" is above "maxVersion: tls1.2"'),
    ("listen", "MaxVersion: TLS1.1",
     'Invalid custom setting: the default lowest version tls1.2 is above "maxVersion: tls1.1"'),
    ("listen", "maxversion: tls1.2; ciphersuites: rsa-rc4_128_sha, rsa-3des_ede_cbc_sha",
     'Invalid custom setting: "cipherSuites" holds no suite this TLS library can serve with '
     'the versions allowed (tls1.2 to tls1.2)'),
    ("connect", "minversion: tls1.3; maxversion: tls1.2",
     'Invalid custom setting: "minVersion: tls1.3" is above "maxVersion: tls1.2"'),
    ("connect", "maxversion: tls1.2; ciphersuites: rsa-rc4_128_sha",
     'Invalid custom setting: "cipherSuites" holds no suite this TLS library can serve with '
     'the versions allowed (tls1.2 to tls1.2)'),
])
def test_settings_that_never_complete_a_handshake_are_refused(tmp_path, material, side, custom,
                                                              error):
    port, = free_ports(1)
    t = plain_tunnel(port)
    t["listen"]["certs"] = [{"cert": material["rsa.crt"], "key": material["rsa.key"]}]
    t["connect"]["tls"] = True
    t[side]["custom"] = custom
    code, _, err = run_ending(write(tmp_path, {"tunnels": [t]}), "--foreground")
    assert code == 2
    assert err == ("ABORTED: Tunnel %s %s settings is invalid.\n"
                   "         Error: %s.\n" % (name(port), side, error))


def test_unservable_suites_leave_tls13_working(tmp_path, material, echo_backend):
    port, = free_ports(1)
    t = plain_tunnel(port, echo_backend.port)
    t["listen"]["certs"] = [{"cert": material["rsa.crt"], "key": material["rsa.key"]}]
    t["listen"]["custom"] = "ciphersuites: rsa-rc4_128_sha"
    config = write(tmp_path, {"tunnels": [t]})
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", config],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with ctx.wrap_socket(connect(port), server_hostname="localhost") as tls:
            assert tls.version() == "TLSv1.3"
            tls.sendall(b"ping")
            assert tls.recv(4) == b"ping"
    finally:
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=PATIENCE)
    assert "settings is invalid" not in err, err


# The pass phrase prompt.

def test_prompt_without_a_terminal_runs_no_stty(tmp_path, material):
    port, = free_ports(1)
    t = plain_tunnel(port)
    t["listen"]["certs"] = [{"cert": material["rsa.crt"], "key": material["rsa_des3.key"]}]
    config = write(tmp_path, {"tunnels": [t]})
    # /dev/null is a character device, but no terminal.
    code, _, err = run_ending(config, "--foreground")
    assert code == 2
    assert err == ("Enter %s pass phrase: \n" % material["rsa_des3.key"] * 3 +
                   "WARNING: Failed to load server certificate: %s.\n" % material["rsa.crt"] +
                   "         Error: x509: decryption password incorrect.\n"
                   "ABORTED: Failed read certiticate or private key files.\n")


# The success note.

def read_stderr_to_end_or(proc, text):
    """Standard error up to the line holding `text`, or to its end."""
    err = ""
    while text not in err:
        line = proc.stderr.readline()
        if not line:
            break
        err += line
    return err


def test_no_success_note_when_no_tunnel_can_listen(tmp_path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    with taken:
        port = taken.getsockname()[1]
        config = write(tmp_path, {"tunnels": [plain_tunnel(port), plain_tunnel(70000)]})
        code, out, err = run_ending(config, "--foreground")
    assert code == 4
    assert "SUCCESS" not in err
    assert err.count("WARNING: Failed to start tunnel: ") == 2
    assert err.endswith("ABORTED: No tunnels were activated.\n")
    assert out.endswith("\n\n")


def test_no_success_note_before_invalid_listen_settings(tmp_path, material, echo_backend):
    # The other tunnel starts at once; the invalid one still ends the start.
    good, bad = free_ports(2)
    invalid = plain_tunnel(bad)
    invalid["listen"]["certs"] = [{"cert": material["rsa.crt"], "key": material["rsa.key"]}]
    invalid["listen"]["custom"] = "bogus: 1"
    config = write(tmp_path, {"tunnels": [plain_tunnel(good, echo_backend.port), invalid]})
    code, _, err = run_ending(config, "--foreground")
    assert code == 2
    assert err == ("ABORTED: Tunnel %s listen settings is invalid.\n"
                   "         Error: Unknown custom setting: \"bogus\".\n" % name(bad))


def test_success_note_follows_the_failures_and_means_the_listeners_are_up(tmp_path, material,
                                                                          echo_backend):
    plain, tls = free_ports(2)
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    tls_tunnel = plain_tunnel(tls, echo_backend.port)
    tls_tunnel["listen"]["certs"] = [{"cert": material["rsa.crt"], "key": material["rsa.key"]}]
    failing = [plain_tunnel(taken.getsockname()[1], echo_backend.port),
               plain_tunnel(70000, echo_backend.port)]
    config = write(tmp_path, {"tunnels": [plain_tunnel(plain, echo_backend.port), tls_tunnel,
                                          *failing]})
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", config],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        err = read_stderr_to_end_or(proc, "Start successfully.")
        assert err.endswith("SUCCESS: Start successfully.\n"), err
        # Both failed tunnels were reported before the note.
        assert err.count("WARNING: Failed to start tunnel: ") == 2, err
        assert name(taken.getsockname()[1], echo_backend.port) in err
        assert name(70000, echo_backend.port) in err
        # Listening already: one try each, no retry.
        with socket.create_connection(("127.0.0.1", plain), timeout=PATIENCE) as c:
            c.sendall(b"plain")
            assert c.recv(5) == b"plain"
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", tls), timeout=PATIENCE)
        with ctx.wrap_socket(raw, server_hostname="localhost") as c:
            c.sendall(b"tls")
            assert c.recv(3) == b"tls"
    finally:
        taken.close()
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=PATIENCE)
    assert proc.returncode == 0
