"""Loading of certificate, key and CA files by the launching process, driven
through `quillmere --foreground --mono --config FILE` with standard input from
a pipe."""
import json
import os
import selectors
import shutil
import signal
import subprocess
import time

import pytest

import certs

BIN = os.environ["QUILLMERE_BIN"]
ABORT = "ABORTED: Failed read certiticate or private key files.\n"


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    return certs.make_material(str(tmp_path_factory.mktemp("material")))


@pytest.fixture
def confdir(tmp_path, material):
    """A configuration directory with the material in its certs/ subdirectory."""
    (tmp_path / "certs").mkdir()
    for name, path in material.items():
        shutil.copy(path, tmp_path / "certs" / name)
    return tmp_path


def tunnel(listen_certs=(), listen_ca=(), connect_certs=(), connect_tls=False):
    return {
        "listen": {"address": "127.0.0.1", "port": 0, "certs": list(listen_certs),
                   "ca": list(listen_ca)},
        "connect": {"address": "127.0.0.1", "port": 9, "tls": connect_tls,
                    "certs": list(connect_certs)},
    }


def pair(cert, key, passphrase=None):
    p = {"cert": cert, "key": key}
    if passphrase is not None:
        p["passphrase"] = passphrase
    return p


def write_config(confdir, tunnels):
    path = confdir / "quillmere.json"
    path.write_text(json.dumps({"tunnels": tunnels}))
    return str(path)


def run_failing(config, stdin=b""):
    """A load that must fail: the process ends by itself before any tunnel starts."""
    r = subprocess.run([BIN, "--foreground", "--mono", "--config", config], input=stdin,
                       capture_output=True, timeout=60, cwd="/")
    return r.returncode, r.stderr.decode()


def run_loading(config, stdin=b""):
    """A load that must succeed: waits for the tunnels to start, then stops the
    process with SIGTERM. Returns the exit status and standard error."""
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", config],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, cwd="/")
    proc.stdin.write(stdin)
    proc.stdin.close()
    err = b""
    sel = selectors.DefaultSelector()
    sel.register(proc.stderr, selectors.EVENT_READ)
    deadline = time.monotonic() + 30
    try:
        while b"Start successfully." not in err and time.monotonic() < deadline:
            if sel.select(timeout=0.5):
                chunk = os.read(proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                err += chunk
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        err += proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    return proc.returncode, err.decode()


def test_encrypted_keys_prompt_and_load_with_piped_answers(confdir):
    # Pair 0 gets a wrong answer first; the client pair is answered at once.
    config = write_config(confdir, [tunnel(
        listen_certs=[pair("certs/rsa.crt", "certs/rsa_aes128.key")],
        connect_tls=True,
        connect_certs=[pair("certs/ec.crt", "certs/ec_aes256.key", "not it")])])
    answers = ("wrong\n%s\n %s \n" % (certs.PASSPHRASE, certs.PASSPHRASE)).encode()
    code, err = run_loading(config, answers)
    assert code == 0, err
    assert err.startswith("Enter certs/rsa_aes128.key pass phrase: \n" * 2 +
                          "Enter certs/ec_aes256.key pass phrase: \n"), err
    assert "SUCCESS: Start successfully." in err
    assert "WARNING" not in err and certs.PASSPHRASE not in err


def test_configured_passphrase_and_plain_keys_need_no_prompt(confdir, material):
    # Absolute names, with white space around them, are used as they are.
    config = write_config(confdir, [tunnel(
        listen_certs=[pair(" %s " % material["rsa.crt"], "certs/rsa_des.key", certs.PASSPHRASE),
                      pair("certs/ec.crt", "certs/ec_pk8.key")],
        listen_ca=["certs/ca.crt"])])
    code, err = run_loading(config)
    assert code == 0, err
    assert "pass phrase" not in err and "WARNING" not in err, err


def test_input_at_its_end_gives_three_prompts_then_the_wrong_passphrase(confdir):
    config = write_config(confdir, [tunnel(
        listen_certs=[pair("certs/rsa.crt", "certs/rsa_des3.key", "wrong")])])
    code, err = run_failing(config)
    assert code == 2
    assert err == ("Enter certs/rsa_des3.key pass phrase: \n" * 3 +
                   "WARNING: Failed to load server certificate: certs/rsa.crt.\n"
                   "         Error: x509: decryption password incorrect.\n" + ABORT)


def test_ca_file_holding_only_a_key_is_refused(confdir):
    config = write_config(confdir, [tunnel(
        listen_certs=[pair("certs/rsa.crt", "certs/rsa.key")],
        listen_ca=["certs/ca.crt", "certs/rsa.key"])])
    code, err = run_failing(config)
    assert code == 2
    assert err == ("WARNING: Falied to load CA certificate file: %s/certs/rsa.key.\n" % confdir +
                   ABORT)


def test_client_auth_without_ca_is_refused(confdir):
    t = tunnel(listen_certs=[pair("certs/rsa.crt", "certs/rsa.key")])
    t["listen"]["client-auth"] = " Required "
    code, err = run_failing(write_config(confdir, [t]))
    assert code == 2
    assert err == ("WARNING: The CA certificate is required to validate client certificates: "
                   "0:<127.0.0.1:0 -> 127.0.0.1:9>.\n" + ABORT)


def test_problems_in_tunnel_0_end_the_load_before_tunnel_1(confdir):
    config = write_config(confdir, [
        tunnel(listen_certs=[pair("", "certs/rsa.key")]),
        tunnel(listen_certs=[pair("certs/missing.crt", "certs/missing.key")],
               listen_ca=["certs/missing-ca.pem"]),
    ])
    code, err = run_failing(config)
    assert code == 2
    assert err == ("WARNING: The server certificate file is required: "
                   "0:<127.0.0.1:0 -> 127.0.0.1:9> - 0.\n"
                   "WARNING: Failed to load server certificate: .\n"
                   "         Error: no certificate found in certificate input.\n" + ABORT)
    assert "missing" not in err


def test_connect_side_without_tls_reads_no_files(confdir):
    config = write_config(confdir, [tunnel(
        connect_certs=[pair("certs/missing.crt", "certs/missing.key")])])
    code, err = run_loading(config)
    assert code == 0, err
    assert "WARNING" not in err
