"""The pass phrase prompt on a real terminal (a pseudo-terminal): the answer
is not echoed, and echo is on again afterwards, also when a stop signal ends
the process while it waits for the answer."""
import json
import os
import resource
import select
import signal
import subprocess
import termios
import time

import pytest

import certs

BIN = os.environ["QUILLMERE_BIN"]


@pytest.fixture(scope="module")
def config(tmp_path_factory):
    d = tmp_path_factory.mktemp("pty")
    m = certs.make_material(str(d))
    path = d / "quillmere.json"
    path.write_text(json.dumps({"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": 0,
                   "certs": [{"cert": m["ec.crt"], "key": m["ec_aes256.key"]}]},
        "connect": {"address": "127.0.0.1", "port": 9}}]}))
    return str(path)


class Terminal:
    """The program with a pseudo-terminal as its standard streams."""

    def __init__(self, config):
        self.master, self.slave = os.openpty()
        self.output = b""
        assert self.echo_on()
        self.proc = subprocess.Popen(
            [BIN, "--foreground", "--mono", "--config", config],
            stdin=self.slave, stdout=self.slave, stderr=self.slave, start_new_session=True,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait_for(self, text=None, echo=None, seconds=30):
        """Reads the terminal until `text` was shown and echo is as wanted."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if (text is None or text in self.output) and (echo is None or self.echo_on() == echo):
                return
            if select.select([self.master], [], [], 0.1)[0]:
                self.output += os.read(self.master, 4096)
        raise AssertionError("waited for %r / echo %r; terminal shows %r" %
                             (text, echo, self.output))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def terminal(config):
    t = Terminal(config)
    yield t
    t.close()


def test_answer_is_not_echoed_and_echo_comes_back(terminal):
    terminal.wait_for(b"pass phrase: ", echo=False)
    os.write(terminal.master, certs.PASSPHRASE.encode() + b"\n")
    terminal.wait_for(b"Start successfully.", echo=True)
    assert certs.PASSPHRASE.encode() not in terminal.output
    terminal.proc.send_signal(signal.SIGTERM)
    assert terminal.proc.wait(timeout=30) == 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGHUP])
def test_stop_signal_at_the_prompt_restores_echo(terminal, sig):
    terminal.wait_for(b"pass phrase: ", echo=False)
    terminal.proc.send_signal(sig)
    assert terminal.proc.wait(timeout=30) == -sig
    assert terminal.echo_on()
