"""Client pinning (client-verify "cert") on a listener that does not verify
client chains (client-auth "any"): only a client that holds the key of a
pinned certificate may pass. Certificates are public, so a client that merely
sends a copy of the pinned certificate along with its own must be refused."""
import json
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest
from conftest import free_ports

BIN = os.environ["QUILLMERE_BIN"]


def self_signed(directory, name):
    key, crt = directory / (name + ".key"), directory / (name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(crt),
                    "-subj", "/CN=" + name, "-days", "2"], check=True, capture_output=True)
    return crt, key


@pytest.fixture(scope="module")
def pinned_listener(tmp_path_factory):
    d = tmp_path_factory.mktemp("pinning")
    server_crt, server_key = self_signed(d, "server")
    pinned_crt, pinned_key = self_signed(d, "pinned")
    intruder_crt, intruder_key = self_signed(d, "intruder")

    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(64)
    stop = threading.Event()

    def echo():
        backend.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = backend.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(10)
                try:
                    while data := conn.recv(65536):
                        conn.sendall(data)
                except OSError:
                    pass

    threading.Thread(target=echo, daemon=True).start()
    (port,) = free_ports(1)
    config = d / "pinning.json"
    config.write_text(json.dumps({"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port,
                   "certs": [{"cert": "server.crt", "key": "server.key",
                              "cert_pem": server_crt.read_text(),
                              "key_pem": server_key.read_text()}],
                   "client-auth": "any", "client-verify": "cert",
                   "ca": ["pinned.crt"],
                   "ca_pem": [{"cert": "pinned.crt", "cert_pem": pinned_crt.read_text()}]},
        "connect": {"address": "127.0.0.1", "port": backend.getsockname()[1]}}]}))
    errfile = d / "stderr"
    with open(errfile, "wb") as err:
        proc = subprocess.Popen([BIN, "--daemon", "--mono", "--config", str(config)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    end = time.monotonic() + 30
    while True:
        assert proc.poll() is None, errfile.read_text()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert time.monotonic() < end, errfile.read_text()
            time.sleep(0.05)

    # The intruder's own certificate followed by a copy of the pinned one.
    smuggled = d / "smuggled.crt"
    smuggled.write_text(intruder_crt.read_text() + pinned_crt.read_text())
    clients = {"pinned": (pinned_crt, pinned_key), "intruder": (intruder_crt, intruder_key),
               "smuggled": (smuggled, intruder_key)}
    yield port, clients
    proc.terminate()
    proc.wait(30)
    stop.set()
    backend.close()


def relays(port, chain, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(str(chain), str(key))
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"knock")
                return tls.recv(16) == b"knock"
    except (ssl.SSLError, OSError):
        return False


def test_pinned_client_passes_and_stranger_is_refused(pinned_listener):
    port, clients = pinned_listener
    assert relays(port, *clients["pinned"])
    assert not relays(port, *clients["intruder"])


def test_copy_of_pinned_certificate_in_an_unverified_chain_is_refused(pinned_listener):
    port, clients = pinned_listener
    assert not relays(port, *clients["smuggled"])
