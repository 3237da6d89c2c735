"""The daemon's start and stop: PID line, stop signals, tunnels that cannot
start."""

import os
import signal
import socket
import time

import pytest

from conftest import connect, send_and_receive, tunnel

START_FAILED = "WARNING: Failed to start tunnel: "


@pytest.mark.parametrize("mono", [True, False])
def test_show_pid_prints_the_real_pid_and_a_stop_ends_with_a_newline(start_daemon, mono):
    daemon = start_daemon({"tunnels": []}, "--show-pid", mono=mono)
    assert daemon.running()
    status, out, _ = daemon.finish(signal.SIGTERM)
    assert status == 0
    if mono:
        line = f"\nQuillmere PID: {daemon.pid}\n"
    else:
        line = (f"\n\x1b[38;5;27;1mQuillmere PID: \x1b[0m\x1b[38;5;13m{daemon.pid}\x1b[0m\n")
    assert line in out
    assert out.endswith(line + "\n")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
def test_stop_signals_end_the_daemon_with_status_0(start_daemon, free_port, echo_backend, sig):
    port = free_port()
    daemon = start_daemon({"tunnels": [tunnel(port, echo_backend.port)]})
    with connect(port) as client:
        assert send_and_receive(client, b"up", 2) == b"up"
    status, out, err = daemon.finish(sig)
    assert status == 0
    assert out.endswith("\n") and out.strip() == ""
    assert not any("ABORTED" in line for line in err)


def test_a_second_tunnel_on_a_taken_port_fails_alone(start_daemon, free_port, echo_backend):
    port = free_port()
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{echo_backend.port}>"
    daemon = start_daemon({"tunnels": [tunnel(port, echo_backend.port)] * 2})
    assert daemon.wait_for(START_FAILED + name + ".")
    lines = daemon.stderr_lines()
    at = next(i for i, line in enumerate(lines) if START_FAILED in line)
    assert lines[at + 1].startswith("         Error: ")
    assert "in use" in lines[at + 1]
    with connect(port) as client:
        assert send_and_receive(client, b"served", 6) == b"served"
    assert daemon.count(START_FAILED) == 1
    assert daemon.running()


def test_when_no_tunnel_starts_the_daemon_ends_with_status_4(start_daemon, free_port):
    # An address already in brackets gets bracketed again; a port out of range.
    config = {"tunnels": [tunnel(free_port(), 1, listen_address="[::1]"),
                          tunnel(70000, 1)]}
    daemon = start_daemon(config, wait=False)
    status, out, err = daemon.finish()
    assert status == 4
    assert sum(START_FAILED in line for line in err) == 2
    assert err[-1] == "ABORTED: No tunnels were activated."
    assert not any("SUCCESS" in line for line in err)
    assert out.endswith("\n")


def test_an_empty_listen_address_listens_on_every_local_address(start_daemon, free_port,
                                                                 echo_backend):
    port = free_port(socket.AF_INET6, "::")
    start_daemon({"tunnels": [tunnel(port, echo_backend.port, listen_address="")]})
    for host in ("127.0.0.1", "::1"):
        with connect(port, host) as client:
            assert send_and_receive(client, host.encode(), len(host)) == host.encode()


def test_user_signals_leave_the_daemon_serving(start_daemon, free_port, echo_backend):
    port = free_port()
    daemon = start_daemon({"tunnels": [tunnel(port, echo_backend.port)]})
    with open(f"/proc/{daemon.pid}/status") as status:
        ignored = int(next(line for line in status if line.startswith("SigIgn:")).split()[1], 16)
    for sig in (signal.SIGUSR1, signal.SIGUSR2):
        assert ignored & (1 << (sig - 1)), sig
    with connect(port) as client:
        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR1):
            daemon.proc.send_signal(sig)
            assert send_and_receive(client, b"still", 5) == b"still"
    assert daemon.running()
    status, _, err = daemon.finish(signal.SIGTERM)
    assert (status, err) == (0, ["SUCCESS: Start successfully."])


def _settled_threads(daemon):
    """The daemon's thread count once it has stayed the same for half a second
    (the reload service's thread starts just after the start message)."""
    count = daemon.threads()
    for _ in range(20):
        time.sleep(0.5)
        count, previous = daemon.threads(), count
        if count == previous:
            return count
    raise AssertionError("the thread count did not settle")


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to choose from")
def test_one_worker_per_cpu_the_daemon_may_run_on(start_daemon, free_port, echo_backend):
    """A daemon limited to some CPUs (taskset, a unit's CPUAffinity=, a
    cpuset) runs a worker per CPU it may use, not per CPU of the machine."""
    cpus = sorted(os.sched_getaffinity(0))
    counts = []
    for allowed in ({cpus[0]}, set(cpus[:2])):
        port = free_port()
        daemon = start_daemon({"tunnels": [tunnel(port, echo_backend.port)]},
                              preexec_fn=lambda cpus=allowed: os.sched_setaffinity(0, cpus))
        with connect(port) as client:
            assert send_and_receive(client, b"served", 6) == b"served"
        counts.append(_settled_threads(daemon))
        assert daemon.finish(signal.SIGTERM)[0] == 0
    assert counts[1] == counts[0] + 1, counts
