"""--help prints the banner and the always-coloured usage screen, naming the
directory the executable was started from."""
import os
import pathlib
import shutil
import subprocess

import pytest

BIN = os.path.abspath(os.environ["QUILLMERE_BIN"])
GOLDEN = (pathlib.Path(__file__).parent / "golden" / "usage.txt").read_text()
BANNER_PLAIN = "\nQuillmere (version 1.1, build 6137)\n"
BANNER_COLOUR = ("\n\x1b[38;5;13;1mQuillmere \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                 "build \x1b[38;5;33m6137\x1b[0m)\n")
KNOWN_DIR_LINE = ("      - \x1b[38;5;27m@EXECDIR@/quillmere.json\x1b[0m\n"
                  "        (directory where the command is located)\n")
UNKNOWN_DIR_LINE = ("      - \x1b[38;5;27mquillmere.json\x1b[0m in the directory where the "
                    "command is located\n")


def run(argv, executable=BIN, env=None):
    return subprocess.run(argv, executable=executable, capture_output=True, text=True,
                          timeout=30, env=env, stdin=subprocess.DEVNULL)


def screen(directory):
    return GOLDEN.replace("@EXECDIR@", directory)


@pytest.mark.parametrize("mono,banner", [([], BANNER_COLOUR), (["--mono"], BANNER_PLAIN)])
def test_help_prints_coloured_screen_with_executable_directory(mono, banner):
    r = run([BIN, "--help", *mono])
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == banner + "\n" + screen(os.path.dirname(BIN)) + "\n"


def test_directory_with_percent_signs_is_printed_unchanged(tmp_path):
    odd = tmp_path / "bin %s %d 100%"
    odd.mkdir()
    copy = odd / "quillmere"
    shutil.copy2(BIN, copy)
    r = run([str(copy), "-help", "-mono"], executable=str(copy))
    assert r.returncode == 0
    assert r.stdout == BANNER_PLAIN + "\n" + screen(str(odd)) + "\n"


def test_directory_found_through_path_lookup():
    env = {"PATH": os.path.dirname(BIN), "HOME": "/nonexistent"}
    r = run([os.path.basename(BIN), "--help", "--mono"], env=env)
    assert r.returncode == 0
    assert r.stdout == BANNER_PLAIN + "\n" + screen(os.path.dirname(BIN)) + "\n"


def test_unknown_directory_uses_fixed_line():
    # The invoked name is not found along PATH, so the directory is unknown.
    env = {"PATH": "/nonexistent", "HOME": "/nonexistent"}
    r = run(["no-such-quillmere", "--help", "--mono"], env=env)
    assert (r.returncode, r.stderr) == (0, "")
    expected = GOLDEN.replace(KNOWN_DIR_LINE, UNKNOWN_DIR_LINE)
    assert "@EXECDIR@" not in expected
    assert r.stdout == BANNER_PLAIN + "\n" + expected + "\n"
