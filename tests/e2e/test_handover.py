"""The daemon's side of the hand-over: the file that carries the configuration
(keys and pass phrases among it) is gone before its text is used, so a
hand-over the daemon cannot read or decode leaves nothing behind."""
import json
import os
import pathlib
import pwd
import shutil
import tempfile

import pytest

from conftest import Daemon

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="switching users needs root")

VALID = json.dumps({"tunnels": [{
    "listen": {"address": "127.0.0.1", "port": 9, "certs": [{
        "cert": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
        "key": "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"}]},
    "connect": {"address": "127.0.0.1", "port": 9}}]}, indent=1)


@pytest.fixture
def handover_dir(monkeypatch):
    """A temporary directory like /tmp (anyone may write, sticky) that the
    daemon is told about through TMPDIR, as the launching process does."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="qm-handover-"))
    base.chmod(0o755)
    tmp = base / "tmp"
    tmp.mkdir()
    tmp.chmod(0o1777)
    monkeypatch.setenv("TMPDIR", str(tmp))
    yield tmp
    shutil.rmtree(base, ignore_errors=True)


def run_daemon(quillmere_bin, directory, text, mode=0o600, user=None):
    """Writes `text` as a hand-over file and runs the daemon on it the way the
    launching process starts it; returns (status, stderr lines, file path)."""
    path = directory / "quillmere-1234567"
    path.write_text(text)
    path.chmod(mode)
    preexec_fn = None
    if user is not None:
        entry = pwd.getpwnam(user)
        os.chown(path, entry.pw_uid, entry.pw_gid)

        def preexec_fn():
            os.setgroups([])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)

    daemon = Daemon([quillmere_bin, "--daemon", "--config", str(path), "--mono", "--show-pid"],
                    path, preexec_fn)
    status, _, lines = daemon.finish()
    return status, lines, path


@pytest.mark.parametrize("text,status,message", [
    ("", 3, "Failed to read configuration file"),
    ("not a configuration {", 3, "Failed to read configuration file"),
    (VALID[:len(VALID) // 2], 3, "Failed to read configuration file"),
    ('{"tunnels": "none"}', 3, "Failed to read configuration file"),
    ('{"stop-timeout": -1, "tunnels": []}', 2, "Invalid setting in configuration file"),
], ids=["empty", "not-json", "cut-short", "wrong-shape", "out-of-range"])
def test_unusable_hand_over_is_removed(quillmere_bin, handover_dir, text, status, message):
    code, lines, path = run_daemon(quillmere_bin, handover_dir, text)
    assert code == status, lines
    assert lines[0] == f"ABORTED: {message}: {path}.", lines
    assert not any("WARNING" in line for line in lines), lines
    assert os.listdir(handover_dir) == []


@root_only
def test_hand_over_the_daemon_cannot_read_is_removed(quillmere_bin, handover_dir):
    status, lines, path = run_daemon(quillmere_bin, handover_dir, VALID, mode=0o000,
                                     user="nobody")
    assert status == 3, lines
    assert lines[0] == f"ABORTED: Failed to read configuration file: {path}.", lines
    assert any(f"open {path}: Permission denied" in line for line in lines), lines
    assert os.listdir(handover_dir) == []
