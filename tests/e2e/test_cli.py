"""The command line as a user meets it: banner, exclusivity, parser errors."""
import os
import shutil
import subprocess

import pytest

BIN = os.environ["QUILLMERE_BIN"]
BANNER_COLOUR = ("\n\x1b[38;5;13;1mQuillmere \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                 "build \x1b[38;5;33m6137\x1b[0m)\n")


def run(*args, env=None, binary=BIN):
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=30,
                          env=env, stdin=subprocess.DEVNULL)


def test_version_plain_and_colour():
    r = run("--version", "--mono")
    assert (r.returncode, r.stdout, r.stderr) == (
        0, "\nQuillmere (version 1.1, build 6137)\n\n\n", "")
    r = run("-version")
    assert (r.returncode, r.stdout, r.stderr) == (0, BANNER_COLOUR + "\n\n", "")


@pytest.mark.parametrize("args", [
    ["--help", "--version"], ["--foreground", "--daemon"], ["--showcfg", "--help"],
    ["--reload", "--check"], ["--reload", "--foreground"], ["--check", "--showcfg"],
])
def test_exclusive_commands_exit_1_without_banner(args):
    r = run(*args, "--mono")
    assert r.returncode == 1
    assert r.stdout == "\n"
    assert r.stderr == ("ABORTED: Option --foreground, --daemon, --showcfg, --reload, --check, "
                        "--help, and --version are mutually exclusive.\n")


def test_exclusivity_counts_only_true_options():
    r = run("--help=false", "--version", "--mono")
    assert r.returncode == 0
    assert r.stdout.startswith("\nQuillmere (version 1.1")


@pytest.mark.parametrize("args,line", [
    (["--nope"], "flag provided but not defined: -nope"),
    (["--config"], "flag needs an argument: -config"),
    (["--mono=maybe"], 'invalid boolean value "maybe" for -mono: parse error'),
    (["---x"], "bad flag syntax: ---x"),
])
def test_parser_errors_exit_2_with_summary(args, line):
    r = run(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    first, rest = r.stderr.split("\n", 1)
    assert first == line
    assert rest.startswith(f"Usage of {BIN}:\n  -check\n    \tCheck the configuration as a start "
                           "would, without listening.\n  -config string\n")


def test_dash_h_prints_summary_and_succeeds():
    r = run("-h")
    assert (r.returncode, r.stdout) == (0, "")
    assert r.stderr.startswith(f"Usage of {BIN}:\n")
    assert "  -version\n    \tDisplay version information.\n" in r.stderr


@pytest.fixture
def lonely_binary(tmp_path):
    """The binary alone in a directory, with a home that holds no configuration."""
    if os.path.exists("/etc/quillmere/config.json"):
        pytest.skip("/etc/quillmere/config.json exists on this machine")
    exe = tmp_path / "bin" / "quillmere"
    exe.parent.mkdir()
    shutil.copy(BIN, exe)
    home = tmp_path / "home"
    home.mkdir()
    return str(exe), dict(os.environ, HOME=str(home))


def test_scanning_stops_at_first_word(lonely_binary):
    exe, env = lonely_binary
    r = run("foo", "--help", env=env, binary=exe)
    # The default launch ran (it looked for a configuration), not the usage screen.
    assert r.returncode == 2
    assert "Cannot find configuration file." in r.stderr
    assert "Usage:" not in r.stdout


def test_daemon_prints_no_banner(tmp_path):
    missing = tmp_path / "missing.json"
    r = run("--daemon", "--mono", "--config", str(missing))
    assert r.returncode == 3
    assert r.stdout == "\n\n"
    assert r.stderr.startswith(f"ABORTED: Failed to read configuration file: {missing}.\n")
