"""Finding and reading the configuration file, through the program itself."""
import os
import re
import shutil
import subprocess

import pytest

BIN = os.environ["QUILLMERE_BIN"]
GOOD = '# a configuration without tunnels\n{\n    "user": "nobody",\n    "tunnels": []\n}\n'


def run(*args, binary=BIN, home, cwd=None):
    env = dict(os.environ, HOME=str(home))
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=30,
                          env=env, cwd=cwd, stdin=subprocess.DEVNULL)


@pytest.fixture
def place(tmp_path):
    """An empty home and a copy of the binary alone in its own directory."""
    if os.path.exists("/etc/quillmere/config.json"):
        pytest.skip("/etc/quillmere/config.json exists on this machine, so a search never fails")
    home = tmp_path / "home"
    home.mkdir()
    exe = tmp_path / "bin" / "quillmere"
    exe.parent.mkdir()
    shutil.copy(BIN, exe)
    return home, exe


def test_missing_config_option_is_not_searched_past(tmp_path, place):
    home, exe = place
    (home / "quillmere.json").write_text(GOOD)
    r = run("--showcfg", "--mono", "--config", "missing.json", binary=exe, home=home,
            cwd=tmp_path)
    missing = tmp_path / "missing.json"
    assert r.returncode == 3
    assert r.stderr == (f"ABORTED: Failed to read configuration file: {missing}.\n"
                        f"         Error: stat {missing}: No such file or directory.\n")


def test_no_candidate_anywhere(place):
    home, exe = place
    r = run("--showcfg", "--mono", binary=exe, home=home)
    assert r.returncode == 2
    assert r.stderr == "ABORTED: Cannot find configuration file.\n"


@pytest.mark.parametrize("command", [["--showcfg"], []])
def test_home_candidate_that_is_a_directory(place, command):
    home, exe = place
    (home / "quillmere.json").mkdir()
    (exe.parent / "quillmere.json").write_text(GOOD)
    r = run(*command, "--mono", binary=exe, home=home)
    candidate = home / "quillmere.json"
    assert r.returncode == 3
    assert r.stderr == (f"ABORTED: Failed to read configuration file: {candidate}.\n"
                        f"         Error: {candidate} isn't a file.\n")


def test_broken_home_candidate_ends_the_search(place):
    home, exe = place
    (home / "quillmere.json").write_text('{\n  "user": "a"\n  "group": "b"\n}\n')
    (exe.parent / "quillmere.json").write_text(GOOD)
    r = run("--showcfg", "--mono", binary=exe, home=home)
    candidate = home / "quillmere.json"
    assert r.returncode == 3
    assert r.stderr == (f"ABORTED: Failed to read configuration file: {candidate}.\n"
                        f"         Error: Invalid quotatine mark (\") in line 3 of file "
                        f"{candidate}.\n")


def test_relative_config_option_is_read(tmp_path, place):
    home, exe = place
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "c.json").write_text(GOOD)
    r = run("--showcfg", "--mono", "--config", "conf/c.json", binary=exe, home=home,
            cwd=tmp_path)
    assert "Failed to read configuration file" not in r.stderr
    assert r.returncode != 3
    # The path in use stays as written.
    assert "Configuration file: conf/c.json\n" in r.stdout


def test_executable_candidate_when_home_has_none(place):
    home, exe = place
    (exe.parent / "quillmere.json").write_text(GOOD)
    r = run("--showcfg", "--mono", binary=exe, home=home)
    assert r.stderr == ""
    assert r.returncode == 0
    assert f"Configuration file: {exe.parent / 'quillmere.json'}\n" in r.stdout


def test_usage_lists_the_candidates_in_the_order_they_are_searched(place):
    home, exe = place
    r = run("--help", "--mono", binary=exe, home=home)
    block = r.stdout.split("it uses the following files in order:\n")[1].split("\n\n")[0]
    listed = [line.split("- ", 1)[1] for line in block.splitlines() if line.startswith("      - ")]
    listed = [re.sub(r"\x1b\[[0-9;]*m", "", entry) for entry in listed]
    assert listed == ["~/quillmere.json", f"{exe.parent}/quillmere.json",
                      "/etc/quillmere/config.json"]
    # Each candidate present in turn: the search takes them in the listed order.
    for candidate in (home / "quillmere.json", exe.parent / "quillmere.json"):
        candidate.write_text(GOOD)
    for candidate in (home / "quillmere.json", exe.parent / "quillmere.json"):
        r = run("--showcfg", "--mono", binary=exe, home=home)
        assert f"Configuration file: {candidate}\n" in r.stdout
        candidate.unlink()
