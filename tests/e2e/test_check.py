"""`quillmere --check`: everything a start does short of listening, with the
exit status a start would end with, and warnings for certificates that run
out."""
import json
import re
import socket
import subprocess

import pytest

from conftest import PATIENCE, free_ports, openssl


def self_signed(d, name, start=None, end=None, days="30"):
    """A certificate for localhost; with `start` and `end` (YYYYMMDDHHMMSSZ) it
    is valid exactly then."""
    key, crt = d / f"{name}.key", d / f"{name}.crt"
    if start is None:
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(key), "-out", str(crt), "-subj", "/CN=localhost", "-days", days)
        return crt, key
    csr, cnf = d / f"{name}.csr", d / f"{name}.cnf"
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(key), "-out", str(csr), "-subj", "/CN=localhost")
    (d / "index.txt").write_text("")
    (d / "serial").write_text("01\n")
    cnf.write_text(f"[ca]\ndefault_ca = dflt\n[dflt]\ndatabase = {d}/index.txt\n"
                   f"new_certs_dir = {d}\nserial = {d}/serial\ndefault_md = sha256\n"
                   "policy = any\n[any]\ncommonName = supplied\n")
    openssl("ca", "-batch", "-config", str(cnf), "-selfsign", "-keyfile", str(key), "-in",
            str(csr), "-out", str(crt), "-startdate", start, "-enddate", end, "-notext")
    return crt, key


def run_check(quillmere_bin, tmp_path, listen_extra, crt, key):
    [port] = free_ports(1)
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"tunnels": [{
        "listen": dict({"address": "127.0.0.1", "port": port,
                        "certs": [{"cert": str(crt), "key": str(key)}]}, **listen_extra),
        "connect": {"address": "127.0.0.1", "port": 9}}]}))
    r = subprocess.run([quillmere_bin, "--check", "--mono", "--config", str(config)],
                       capture_output=True, text=True, timeout=PATIENCE,
                       stdin=subprocess.DEVNULL)
    # A check never listens.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    return r


@pytest.mark.parametrize("case", ["good", "mismatched key", "expired", "expiring soon",
                                  "invalid custom"])
def test_check_table(quillmere_bin, tmp_path, case):
    crt, key = self_signed(tmp_path, "server")
    extra = {}
    if case == "mismatched key":
        _, key = self_signed(tmp_path, "other")
    elif case == "expired":
        crt, key = self_signed(tmp_path, "old", "20200101000000Z", "20200301120000Z")
    elif case == "expiring soon":
        crt, key = self_signed(tmp_path, "soon", days="3")
    elif case == "invalid custom":
        extra = {"custom": "curvepreferences: p999"}
    r = run_check(quillmere_bin, tmp_path, extra, crt, key)
    expected_status = {"mismatched key": 2, "invalid custom": 2}.get(case, 0)
    assert r.returncode == expected_status, r.stderr
    if expected_status == 0:
        assert r.stderr.endswith("SUCCESS: Configuration check passed.\n"), r.stderr
    if case == "good":
        assert "WARNING" not in r.stderr
    elif case == "mismatched key":
        assert f"WARNING: Failed to load server certificate: {crt}.\n" in r.stderr
        assert r.stderr.endswith("ABORTED: Failed read certiticate or private key files.\n")
    elif case == "expired":
        assert (f"WARNING: Certificate CN=localhost in {crt} expired on 2020-03-01 12:00:00 "
                "UTC.\n") in r.stderr
    elif case == "expiring soon":
        assert re.search(r"WARNING: Certificate CN=localhost in %s expires on "
                         r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\.\n" % re.escape(str(crt)),
                         r.stderr), r.stderr
    else:
        assert "listen settings is invalid." in r.stderr
