"""The manual page in the build tree: it lints clean and documents exactly the
options and configuration keys that the program has."""
import json
import os
import re
import shutil
import subprocess

import pytest

BIN = os.environ["QUILLMERE_BIN"]
MANPAGE = os.path.join(os.path.dirname(BIN), "quillmere.8")

# Keys of the hand-over file only: --showcfg never shows them.
HAND_OVER_KEYS = {"cert_pem", "key_pem", "ca_pem", "ticket-keys_text"}

# One tunnel with a pair on each side and every optional key set, so that
# every key of every object shows.
SHOWCFG_CONFIG = {
    "user": "u",
    "stop-timeout": 0,
    "syslog": "/dev/log",
    "connection-log": True,
    "metrics": {"address": "127.0.0.1", "port": 9100},
    "tunnels": [{
        "listen": {"address": "127.0.0.1", "port": 1, "certs": [{"cert": "c", "key": "k"}],
                   "handshake-timeout": 30, "close-timeout": 60, "keepalive": 30,
                   "idle-timeout": 0, "max-connections": 0, "ticket-keys": "t",
                   "proxy-protocol": "v2"},
        "connect": {"address": "127.0.0.1", "port": 2, "tls": True,
                    "certs": [{"cert": "c", "key": "k"}], "keepalive": 30,
                    "proxy-protocol": "v2"},
    }],
}


def run(*args):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=30,
                          stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def source():
    with open(MANPAGE) as f:
        return f.read()


def roff_text(line):
    """The words of one roff line: macro name, fonts, quotes and escapes gone."""
    line = re.sub(r"^\.\S+\s*", "", line)
    line = re.sub(r"\\f[BIRP]", "", line)
    line = line.replace("\\-", "-").replace("\\ ", " ").replace('"', "")
    return " ".join(line.split())


def sections(source, macro):
    """Maps each .SH or .SS heading to the lines up to the next such heading."""
    out, name = {}, None
    for line in source.splitlines():
        if line.startswith(macro + " ") or line.startswith(".SH "):
            name = roff_text(line).strip()
            out[name] = []
        elif name is not None:
            out[name].append(line)
    return out


def tags(lines):
    """The tag lines of the .TP entries among lines, as text."""
    return [roff_text(lines[i + 1]).strip()
            for i, line in enumerate(lines[:-1]) if line == ".TP"]


def documented_keys(lines):
    """Keys of .TP entries tagged "key (type)"."""
    keys = set()
    for tag in tags(lines):
        m = re.fullmatch(r"(\S+) \(.*\)", tag)
        if m:
            keys.add(m.group(1))
    return keys


def test_groff_lint_is_silent():
    groff = shutil.which("groff")
    assert groff, "groff is missing: scripts/install-deps installs groff-base"
    r = subprocess.run([groff, "-man", "-ww", "-z", MANPAGE], capture_output=True, text=True,
                       timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    r = subprocess.run([groff, "-man", "-Tascii", "-P-cbou", MANPAGE], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0 and "quillmere - TLS tunnel daemon" in r.stdout


def test_configured_with_the_program_version(source):
    r = run("--version", "--mono")
    version = re.search(r"Quillmere \(version (\S+), build", r.stdout).group(1)
    assert re.search(r'^\.TH QUILLMERE 8 "[^"]+" "quillmere %s"' % re.escape(version), source,
                     re.M)
    assert "@" not in source


def test_options_section_lists_exactly_the_program_options(source):
    r = run("-h")
    assert r.returncode == 0
    names = re.findall(r"^  -(\S+)", r.stderr, re.M)
    assert "config" in names and "mono" in names
    documented = {re.match(r"-+[a-z-]+", tag).group(0)
                  for tag in tags(sections(source, ".SH")["OPTIONS"])}
    # -h is documented beside the options: it prints the option summary.
    assert documented == {"--" + n for n in names} | {"-h"}


def test_every_key_documented_in_its_object(source, tmp_path):
    path = tmp_path / "keys.json"
    path.write_text(json.dumps(SHOWCFG_CONFIG))
    r = run("--showcfg", "--mono", "--config", str(path))
    assert r.returncode == 0, r.stderr
    shown = json.loads(r.stdout.split("Configuration file: %s\n" % path, 1)[1])
    tunnel = shown["tunnels"][0]
    expected = {
        "Top-level keys": set(shown),
        "Keys of a tunnel object": set(tunnel),
        "Keys of a listen object": set(tunnel["listen"]),
        "Keys of a connect object": set(tunnel["connect"]),
        "Keys of a pair object": set(tunnel["listen"]["certs"][0]) |
        set(tunnel["connect"]["certs"][0]),
        "Keys of a metrics object": set(shown["metrics"]),
        "Keys of the hand-over file": HAND_OVER_KEYS,
    }
    subsections = sections(source, ".SS")
    documented = {name: documented_keys(subsections.get(name, [])) for name in expected}
    assert documented == expected
