"""Installation into a prefix: every file in its place, the systemd unit, the
example configuration and the bash completion as they are installed."""
import configparser
import getpass
import grp
import gzip
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess

import pytest
from conftest import free_ports

BIN = os.environ["QUILLMERE_BIN"]
BUILD = pathlib.Path(BIN).parent
SOURCE = pathlib.Path(__file__).resolve().parents[2] / "packaging"


def run(binary, *args, **kwargs):
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, **kwargs)


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix") / "usr"
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return root


@pytest.fixture(scope="module")
def option_names():
    r = run(BIN, "-h")
    assert r.returncode == 0
    return ["--" + name for name in re.findall(r"^  -(\S+)", r.stderr, re.M)]


def installed_manpage(prefix):
    man8 = prefix / "share/man/man8"
    if (man8 / "quillmere.8.gz").exists():
        return gzip.decompress((man8 / "quillmere.8.gz").read_bytes())
    return (man8 / "quillmere.8").read_bytes()


def test_installed_files(prefix):
    binary = prefix / "bin/quillmere"
    assert os.access(binary, os.X_OK)
    assert run(str(binary), "--version", "--mono").stdout == run(BIN, "--version", "--mono").stdout
    assert installed_manpage(prefix) == (BUILD / "quillmere.8").read_bytes()
    copies = {
        "share/doc/quillmere/config.example.json": "config.example.json",
        "share/bash-completion/completions/quillmere": "quillmere.bash-completion",
    }
    for installed, source in copies.items():
        assert (prefix / installed).read_bytes() == (SOURCE / source).read_bytes(), installed
    assert (prefix / "lib/systemd/system/quillmere.service").is_file()


def unit_settings(path):
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(path)
    return parser


def test_unit_runs_the_installed_binary_hardened(prefix):
    path = prefix / "lib/systemd/system/quillmere.service"
    unit = unit_settings(path)
    service = unit["Service"]
    assert service["ExecStart"] == (
        f"{prefix}/bin/quillmere --foreground --mono --config /etc/quillmere/config.json")
    # Ready once the tunnels listen; `systemctl reload` fails when the reload does.
    assert service["Type"] == "notify"
    assert service["ExecReload"] == (
        f"{prefix}/bin/quillmere --reload --mono --config /etc/quillmere/config.json")
    assert (service["User"], service["Group"]) == ("quillmere", "quillmere")
    hardening = {
        "NoNewPrivileges": "yes",
        "ProtectSystem": "strict",
        "ProtectHome": "yes",
        "PrivateTmp": "yes",
        "CapabilityBoundingSet": "CAP_NET_BIND_SERVICE",
        "AmbientCapabilities": "CAP_NET_BIND_SERVICE",
    }
    assert {key: service.get(key) for key in hardening} == hardening
    assert unit["Install"]["WantedBy"] == "multi-user.target"
    assert "@" not in path.read_text()

    analyze = shutil.which("systemd-analyze")
    if analyze:
        r = subprocess.run([analyze, "verify", "--man=no", str(path)], capture_output=True,
                           text=True, timeout=60)
        assert (r.returncode, r.stderr) == (0, "")


def test_example_configuration_reads_as_written(prefix):
    example = prefix / "share/doc/quillmere/config.example.json"
    r = run(str(prefix / "bin/quillmere"), "--showcfg", "--mono", "--config", str(example))
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    # The continued custom value is joined without the mark and indentation.
    assert '"custom": "minversion: tls1.2;nextprotos: http/1.1"' in r.stdout
    assert len(re.findall(r'"listen": \{', r.stdout)) == 2


def is_listening(port):
    """Whether something listens on the port, found without connecting (a
    connection would make the tunnel dial its backend). With SO_REUSEADDR
    only a listener makes the bind fail."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
        return False


def self_signed(directory, cert, key):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", str(directory / key), "-out", str(directory / cert)],
                   check=True, capture_output=True, timeout=60)


def test_example_configuration_starts_its_tunnels(tmp_path):
    # The example as shipped, moved to loopback, free ports and this user.
    text = (SOURCE / "config.example.json").read_text()
    *ports, backend = free_ports(3)
    for old, new in (("8443", ports[0]), ("2465", ports[1]), ("8080", backend)):
        text = re.sub(rf'"port": {old}\b', f'"port": {new}', text)
    text = text.replace('"0.0.0.0"', '"127.0.0.1"')
    text = text.replace('"user": "quillmere"', f'"user": "{getpass.getuser()}"')
    text = text.replace('"group": "quillmere"', f'"group": "{grp.getgrgid(os.getgid()).gr_name}"')
    config = tmp_path / "config.json"
    config.write_text(text)
    self_signed(tmp_path, "server.crt", "server.key")
    self_signed(tmp_path, "clients-ca.pem", "clients-ca.key")

    p = subprocess.Popen([BIN, "--foreground", "--mono", "--config", str(config)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        # The line comes once every worker listens on every port (or the
        # process ends, and the line is empty).
        started = p.stderr.readline()
        assert started == "SUCCESS: Start successfully.\n", started + p.communicate(timeout=30)[1]
        assert all(is_listening(port) for port in ports)
    finally:
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=30)
    assert p.returncode == 0
    assert err == ""


COMPLETION_CASES = [
    # words after the program name (the last is being completed), offered words
    (["--"], "all"),
    ([""], "all"),
    (["--help", ""], ["--config", "--show-pid", "--passphrase", "--mono"]),
    (["--help=false", "--"], "all"),
    (["-mono", "--showcfg", "--"], ["--config", "--show-pid", "--passphrase"]),
    (["--reload", "--"], ["--config", "--show-pid", "--passphrase", "--mono"]),
    (["--ch"], ["--check"]),
    (["--mono", "=", "false", "--s"], ["--showcfg", "--show-pid"]),
    (["--config", "c"], ["cfg.json", "conf.d"]),
    (["--config", "=", "c"], ["cfg.json", "conf.d"]),
    (["--config", "="], ["cfg.json", "conf.d", "other"]),
    (["--config=c"], ["--config=cfg.json", "--config=conf.d"]),
    (["-config", "cfg.json", "--show"], ["--showcfg", "--show-pid"]),
    (["--config", "=", "cfg.json", "--p"], ["--passphrase"]),
    # The program stops reading options at the first other word and at "--".
    (["foo", "--"], []),
    (["--", "--"], []),
    (["--mono", "x"], []),
]


@pytest.mark.parametrize("words,offered", COMPLETION_CASES)
def test_bash_completion(prefix, option_names, tmp_path, words, offered):
    for name in ("cfg.json", "other"):
        (tmp_path / name).write_text("{}")
    (tmp_path / "conf.d").mkdir()
    script = f"""
        source '{prefix}/share/bash-completion/completions/quillmere'
        complete -p quillmere >/dev/null || exit 3
        COMP_WORDS=(quillmere "$@")
        COMP_CWORD=$#
        _quillmere
        printf '%s\\n' "${{COMPREPLY[@]}}"
    """
    r = subprocess.run(["bash", "-c", script, "bash", *words], capture_output=True, text=True,
                       cwd=tmp_path, timeout=30)
    assert r.returncode == 0, r.stderr
    expected = option_names if offered == "all" else offered
    assert sorted(r.stdout.split()) == sorted(expected)
