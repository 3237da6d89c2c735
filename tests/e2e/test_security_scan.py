"""TLS scanners against a listener with default settings: no protocol below
TLS 1.2, only forward-secret AEAD suites below TLS 1.3, and no vulnerability
that the scanners know. sslscan runs in every test run;
testssl.sh takes minutes and runs only with QM_TESTSSL=1 (the command and its
last results are in SECURITY.md)."""
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest
from conftest import free_ports

BIN = os.environ["QUILLMERE_BIN"]
WEAK_SUITE = re.compile(r"RC4|3DES|DES-CBC|IDEA|EXP|NULL|ADH|AECDH|anon|MD5|PSK|SRP", re.I)


def wait_accepting(port, proc, errfile, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        assert proc.poll() is None, errfile.read_text()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    pytest.fail("listener did not start: " + errfile.read_text())


@pytest.fixture(scope="module")
def listener(tmp_path_factory):
    """A TLS tunnel with an RSA certificate (so RSA key exchange is probed
    too) and no custom settings, in front of a backend that answers nothing."""
    d = tmp_path_factory.mktemp("scan")
    key, crt = d / "server.key", d / "server.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", str(key), "-out", str(crt), "-subj", "/CN=localhost",
                    "-days", "2"], check=True, capture_output=True)
    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(512)
    stop = threading.Event()

    def hold(conn):
        """Keeps the backend side open until the scanner's connection ends, so
        that what the scanner meets is the listener alone."""
        with conn:
            conn.settimeout(120)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def accept():
        backend.settimeout(0.2)
        while not stop.is_set():
            try:
                conn = backend.accept()[0]
            except OSError:
                continue
            threading.Thread(target=hold, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    (port,) = free_ports(1)
    config = d / "scan.json"
    config.write_text(json.dumps({"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port,
                   "certs": [{"cert": str(crt), "key": str(key),
                              "cert_pem": crt.read_text(), "key_pem": key.read_text()}]},
        "connect": {"address": "127.0.0.1", "port": backend.getsockname()[1]}}]}))
    errfile = d / "stderr"
    with open(errfile, "wb") as err:
        proc = subprocess.Popen([BIN, "--daemon", "--mono", "--config", str(config)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    wait_accepting(port, proc, errfile)
    yield port
    assert proc.poll() is None, errfile.read_text()
    proc.terminate()
    proc.wait(30)
    stop.set()
    backend.close()


def sslscan(port):
    out = subprocess.run(["sslscan", "--no-colour", "127.0.0.1:%d" % port],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.skipif(shutil.which("sslscan") is None, reason="sslscan is not installed")
def test_sslscan_finds_only_strong_protocols_and_suites(listener):
    report = sslscan(listener)
    protocols = dict(re.findall(r"^(SSLv2|SSLv3|TLSv1\.[0-3])\s+(enabled|disabled)", report,
                                re.M))
    assert protocols == {"SSLv2": "disabled", "SSLv3": "disabled", "TLSv1.0": "disabled",
                         "TLSv1.1": "disabled", "TLSv1.2": "enabled", "TLSv1.3": "enabled"}
    accepted = re.findall(r"^(?:Preferred|Accepted)\s+(\S+)\s+\d+ bits\s+(\S+)", report, re.M)
    assert accepted, report
    assert all(version in ("TLSv1.2", "TLSv1.3") for version, _ in accepted), accepted
    assert not [suite for _, suite in accepted if WEAK_SUITE.search(suite)], accepted
    # Below TLS 1.3 a listener offers forward-secret AEAD suites only.
    assert all(suite.startswith("ECDHE-") and re.search("GCM|CHACHA20", suite)
               for version, suite in accepted if version == "TLSv1.2"), accepted
    assert re.search(r"not vulnerable to heartbleed", report), report
    assert not re.search(r"(?<!not )vulnerable to heartbleed", report), report
    assert "Compression enabled" not in report
    assert "Insecure session renegotiation supported" not in report


# testssl.sh ids whose findings matter here, and the severities that pass.
TESTSSL_PROTOCOLS = {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}
TESTSSL_WEAK_CIPHERS = {"cipherlist_NULL", "cipherlist_aNULL", "cipherlist_EXPORT",
                        "cipherlist_LOW", "cipherlist_3DES_IDEA"}
TESTSSL_VULNERABILITIES = {
    "heartbleed", "CCS", "ticketbleed", "ROBOT", "secure_renego", "secure_client_renego",
    "CRIME_TLS", "POODLE_SSL", "fallback_SCSV", "SWEET32", "FREAK", "DROWN", "LOGJAM",
    "BEAST", "LUCKY13", "winshock", "RC4"}


@pytest.mark.skipif(os.environ.get("QM_TESTSSL") != "1" or shutil.which("testssl") is None,
                    reason="testssl.sh runs for minutes: set QM_TESTSSL=1")
def test_testssl_reports_no_weak_protocol_suite_or_vulnerability(listener, tmp_path):
    out = tmp_path / "testssl.json"
    subprocess.run(["testssl", "--quiet", "--color", "0", "--warnings", "batch",
                    "--protocols", "--std", "--vulnerable", "--jsonfile", str(out),
                    "127.0.0.1:%d" % listener],
                   capture_output=True, text=True, timeout=1800)
    findings = {f["id"]: f for f in json.loads(out.read_text())}
    for pid in TESTSSL_PROTOCOLS:
        assert "not offered" in findings[pid]["finding"], findings[pid]
    for cid in TESTSSL_WEAK_CIPHERS:
        assert findings[cid]["severity"] in ("OK", "INFO"), findings[cid]
    bad = {vid: findings[vid] for vid in TESTSSL_VULNERABILITIES
           if vid in findings and findings[vid]["severity"] not in ("OK", "INFO")}
    assert not bad, bad
