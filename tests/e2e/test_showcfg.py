"""--showcfg: the configuration file in use, plain or coloured, with pass
phrases masked unless root asks for them."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

BIN = os.path.abspath(os.environ["QUILLMERE_BIN"])
GOLDEN = pathlib.Path(__file__).parent / "golden"
BANNER_PLAIN = "\nQuillmere (version 1.1, build 6137)\n"
BANNER_COLOUR = ("\n\x1b[38;5;13;1mQuillmere \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                 "build \x1b[38;5;33m6137\x1b[0m)\n")
ROOT_REFUSAL = "ABORTED: Displaying pass phrases requires running as root.\n"

CIPHERS = "cipher-suites=" + ":".join(["TLS_AES_128_GCM_SHA256"] * 6)

# Comments, an include and a continuation line; PEM keys that the display
# never shows.
MAIN = """// quillmere display test
{
    # run-as account
    "user": "nobody",
    "tunnels": [
%tunnels.json
    ]
}
"""

TUNNELS = """{
    "listen": {
        "address": "127.0.0.1",
        "port": 8443,
        "certs": [
            {"cert": "server.crt", "key": "server.key", "passphrase": "@PASS@", "cert_pem": "PEM TEXT"}
        ],
        "client-auth": "required",
        "ca": ["clients.pem"],
        "ca_pem": [{"cert": "clients.pem", "cert_pem": "PEM TEXT"}],
        "custom": "min-version=tls1.2  \\
                   & alpn=h2<x>"
    },
    "connect": {"address": "127.0.0.1", "port": 80, "timeout": 10, "tls": false}
},
{
    "listen": {"address": "::1", "port": 9443, "ca": []},
    "connect": {
        "address": "localhost",
        "port": 443,
        "tls": true,
        "server-name": "a\\nb",
        "certs": [{"cert": "client.crt", "key": "client.key", "key_pem": "PEM", "passphrase": "  "}],
        "custom": "@CIPHERS@"
    }
}
"""


def write_config(directory, passphrase="secret"):
    """Writes the configuration, readable by every user, and returns its path."""
    directory = pathlib.Path(directory)
    (directory / "tunnels.json").write_text(
        TUNNELS.replace("@PASS@", passphrase).replace("@CIPHERS@", CIPHERS))
    main = directory / "main.json"
    main.write_text(MAIN)
    for f in (main, directory / "tunnels.json"):
        f.chmod(0o644)
    return str(main)


def run(*args, prefix=()):
    return subprocess.run([*prefix, BIN, *args], capture_output=True, text=True, timeout=30,
                          stdin=subprocess.DEVNULL)


def plain_header(path):
    return f"Configuration file: {path}\n"


def colour_header(path):
    return f"\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m{path}\x1b[0m\n"


def golden(name):
    return (GOLDEN / name).read_text()


def test_mono_display_matches_golden(tmp_path):
    path = write_config(tmp_path)
    r = run("--showcfg", "--mono", "--config", path)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == BANNER_PLAIN + "\n" + plain_header(path) + golden("showcfg_plain.txt") + "\n"
    assert "\x1b" not in r.stdout
    assert "PEM" not in r.stdout


def test_colour_display_matches_golden(tmp_path):
    path = write_config(tmp_path)
    r = run("--showcfg", "--config", path)
    assert (r.returncode, r.stderr) == (0, "")
    body = golden("showcfg_colour.txt")
    assert r.stdout == BANNER_COLOUR + "\n" + colour_header(path) + body + "\n"
    # Without its colour the body is the plain display and one more line feed.
    assert re.sub("\x1b\\[[0-9;]*m", "", body) == golden("showcfg_plain.txt") + "\n"


def test_root_sees_passphrases(tmp_path):
    if os.getuid() != 0:
        pytest.skip("needs root")
    path = write_config(tmp_path)
    r = run("--showcfg", "--passphrase", "--mono", "--config", path)
    assert (r.returncode, r.stderr) == (0, "")
    expected = golden("showcfg_plain.txt").replace('"passphrase": "******"',
                                                   '"passphrase": "secret"')
    assert r.stdout == BANNER_PLAIN + "\n" + plain_header(path) + expected + "\n"


@pytest.fixture
def shared_dir():
    """A directory, configuration and binary that the user nobody can read."""
    if os.getuid() != 0:
        pytest.skip("needs root to switch to the user nobody")
    directory = tempfile.mkdtemp(prefix="qm-showcfg-", dir="/tmp")
    os.chmod(directory, 0o755)
    binary = os.path.join(directory, "quillmere")
    shutil.copy2(BIN, binary)
    os.chmod(binary, 0o755)
    yield directory, binary
    shutil.rmtree(directory)


AS_NOBODY = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")


def test_non_root_is_refused_passphrases(shared_dir):
    directory, binary = shared_dir
    path = write_config(directory)
    r = subprocess.run([*AS_NOBODY, binary, "--showcfg", "--passphrase", "--mono", "--config",
                        path], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (3, ROOT_REFUSAL)
    assert r.stdout == BANNER_PLAIN + "\n\n"
    assert "secret" not in r.stdout


def test_non_root_with_blank_passphrases_sees_display(shared_dir):
    directory, binary = shared_dir
    path = write_config(directory, passphrase=" ")
    r = subprocess.run([*AS_NOBODY, binary, "--showcfg", "--passphrase", "--mono", "--config",
                        path], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, "")
    expected = golden("showcfg_plain.txt").replace('"passphrase": "******"',
                                                   '"passphrase": " "')
    assert r.stdout == BANNER_PLAIN + "\n" + plain_header(path) + expected + "\n"


def test_non_root_without_passphrase_option_sees_masks(shared_dir):
    directory, binary = shared_dir
    path = write_config(directory)
    r = subprocess.run([*AS_NOBODY, binary, "--showcfg", "--mono", "--config", path],
                       capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == BANNER_PLAIN + "\n" + plain_header(path) + golden("showcfg_plain.txt") + "\n"


def test_preprocessing_error_exits_3_with_line_check(tmp_path):
    path = tmp_path / "broken.json"
    # Line 7 starts with a comma right after an opening brace.
    path.write_text('{\n    "user": "nobody",\n    "tunnels": [\n        {\n'
                    '            "connect": {},\n            "listen": {\n'
                    '                , "port": 1\n            }\n        }\n    ]\n}\n')
    r = run("--showcfg", "--mono", "--config", str(path))
    assert r.returncode == 3
    assert r.stdout == BANNER_PLAIN + "\n\n"
    assert r.stderr.startswith("ABORTED: ")
    assert r.stderr.endswith(f"\n         Error: Invalid comma (,) in line 7 of file {path}.\n")


def test_example_configuration_displays_as_before():
    # Recorded before the connection limits existed, which the example
    # documents only in comments.
    path = str(pathlib.Path(__file__).parents[2] / "packaging" / "config.example.json")
    r = run("--showcfg", "--mono", "--config", path)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (BANNER_PLAIN + "\n" + plain_header(path) +
                        golden("showcfg_example_plain.txt") + "\n")
