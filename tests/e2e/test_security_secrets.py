"""Pass phrases stay secret: no message shows them, whatever goes wrong, and
the hand-over file that carries them to the daemon process is private."""
import json
import os
import pwd
import stat
import subprocess
import time

import pytest

BIN = os.environ["QUILLMERE_BIN"]
SECRET = "Qz7-hunter2-secret"
RIGHT = "the-right-Pass-9"
root_only = pytest.mark.skipif(os.geteuid() != 0, reason="switching users needs root")


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    """An EC certificate and its key, legacy-encrypted with RIGHT."""
    d = tmp_path_factory.mktemp("secrets")
    d.chmod(0o755)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(d / "plain.key"),
                    "-out", str(d / "server.crt"), "-subj", "/CN=localhost", "-days", "2"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "ec", "-in", str(d / "plain.key"), "-aes-256-cbc",
                    "-passout", "pass:" + RIGHT, "-out", str(d / "server.key")],
                   check=True, capture_output=True)
    for name in ("server.crt", "server.key"):
        (d / name).chmod(0o644)
    return d


def config_text(passphrase_json, port=0):
    """A one-tunnel configuration whose pass phrase is written as given (raw JSON)."""
    return ('{"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d, "certs": '
            '[{"cert": "server.crt", "key": "server.key", "passphrase": %s}]}, '
            '"connect": {"address": "127.0.0.1", "port": 9}}]}' % (port, passphrase_json))


def run(args, stdin=b"", env=None, timeout=60):
    return subprocess.run([BIN, *args], input=stdin, capture_output=True, timeout=timeout,
                          env=env)


def test_wrong_passphrase_and_typed_answers_are_never_printed(material):
    cfg = material / "wrong.json"
    cfg.write_text(config_text(json.dumps(SECRET)))
    typed = [b"typed-Answer-%d" % i for i in range(1, 4)]
    r = run(["--foreground", "--mono", "--config", str(cfg)], stdin=b"\n".join(typed) + b"\n")
    output = r.stdout + r.stderr
    assert r.returncode == 2, output
    assert b"x509: decryption password incorrect" in r.stderr
    assert b"pass phrase" in r.stderr  # the prompt was shown
    assert SECRET.encode() not in output
    for answer in typed:
        assert answer not in output


@pytest.mark.parametrize("raw", [
    '"Qz7\\q-hunter2"',      # an escape JSON does not have
    '"Qz7\t-hunter2"',       # a raw control character inside the string
    '"Qz7-hunter2',          # the string never closed
    "73914682",              # a number where text is expected
], ids=["bad-escape", "control-char", "unterminated", "number"])
@pytest.mark.parametrize("command", ["--showcfg", "--foreground"])
def test_configuration_errors_do_not_quote_the_passphrase(material, raw, command):
    cfg = material / "broken.json"
    cfg.write_text(config_text(raw))
    r = run([command, "--mono", "--config", str(cfg)])
    assert r.returncode in (2, 3), r.stderr
    secret_part = b"73914682" if raw == "73914682" else b"Qz7"
    assert secret_part not in r.stdout + r.stderr, r.stderr


def test_display_masks_passphrase(material):
    cfg = material / "display.json"
    cfg.write_text(config_text(json.dumps(SECRET)))
    r = run(["--showcfg", "--mono", "--config", str(cfg)])
    assert r.returncode == 0, r.stderr
    assert SECRET.encode() not in r.stdout + r.stderr
    assert b'"passphrase": "' + b"*" * len(SECRET) + b'"' in r.stdout


@root_only
def test_handover_file_is_private_to_the_run_as_user(material, tmp_path):
    """The daemon process, as nobody, cannot reach the hand-over directory, so
    the file stays behind for inspection: mode 0600, owned by nobody."""
    nobody = pwd.getpwnam("nobody")
    handover = tmp_path / "handover"
    handover.mkdir(mode=0o700)
    cfg = material / "handover.json"
    cfg.write_text(json.dumps({"user": "nobody", "tunnels": json.loads(
        config_text(json.dumps(RIGHT)))["tunnels"]}))
    env = dict(os.environ, TMPDIR=str(handover))
    r = run(["--mono", "--config", str(cfg)], env=env)
    assert r.returncode == 0, r.stderr
    files = []
    end = time.monotonic() + 30
    while not files and time.monotonic() < end:
        files = [p for p in handover.iterdir() if p.name.startswith("quillmere-")]
        time.sleep(0.05)
    assert len(files) == 1, list(handover.iterdir())
    st = files[0].stat()
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert st.st_uid == nobody.pw_uid
    # It does carry the pass phrase: that is what it is for.
    assert RIGHT in files[0].read_text()
