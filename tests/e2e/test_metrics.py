"""The metrics endpoint as an operator and a scraper meet it: /metrics read
by a small parser of the text exposition format, counters that move by the
traffic sent, the served certificate's expiry, /ready for load balancers,
other paths and methods, garbage, slow clients and floods, a metrics address
that cannot be bound, bad values of the key, and reloads."""
import calendar
import http.client
import json
import math
import os
import re
import signal
import socket
import ssl
import subprocess
import time

import pytest
from conftest import (PATIENCE, Daemon, LogReader, connect, free_ports, pair, send_and_receive,
                      tunnel)

BIN = os.path.abspath(os.environ["QUILLMERE_BIN"])

# One exposition line: a sample, or a # HELP / # TYPE line.
SAMPLE = re.compile(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\.)*)"(?:,|$)')
UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


def labels_of(text):
    labels, at = {}, 0
    while at < len(text):
        m = LABEL.match(text, at)
        assert m, "bad label set: " + text
        labels[m.group(1)] = re.sub(r'\\[\\"n]', lambda e: UNESCAPE[e.group(0)], m.group(2))
        at = m.end()
    return labels


def parse(text):
    """{name: [(labels, value)]} for every sample, each checked to belong to
    a family whose HELP and TYPE came before it."""
    types, samples = {}, {}
    assert text.endswith("\n")
    for line in text.splitlines():
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge", "histogram"), line
            assert name not in types, "family declared twice: " + name
            types[name] = kind
            continue
        m = SAMPLE.fullmatch(line)
        assert m, "bad line: %r" % line
        name, labels, value = m.group(1), labels_of(m.group(2) or ""), float(m.group(3))
        family = re.sub(r"_(bucket|sum|count)$", "", name)
        assert name in types or types.get(family) == "histogram", "no TYPE before " + line
        samples.setdefault(name, []).append((labels, value))
    return samples


def value(samples, name, **labels):
    """The value of the one sample of `name` whose labels include `labels`."""
    found = [v for (have, v) in samples.get(name, []) if labels.items() <= have.items()]
    assert len(found) == 1, (name, labels, samples.get(name))
    return found[0]


def get(port, path="/metrics", method="GET"):
    """(status, headers, body) of one request."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        conn.request(method, path)
        answer = conn.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read().decode()
    finally:
        conn.close()


def scrape(port):
    status, headers, body = get(port)
    assert status == 200, body
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    return parse(body)


def raw_answer(port, data):
    """Sends `data` and reads the answer to the end."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(data)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
        return got


def config(tunnels, metrics_port, **top):
    c = {"tunnels": tunnels, "metrics": {"address": "127.0.0.1", "port": metrics_port}}
    c.update(top)
    return c


def start(tmp_path, cfg, *args, mode="--daemon", name="config.json"):
    path = tmp_path / name
    path.write_text(json.dumps(cfg))
    return Daemon([BIN, mode, "--mono", "--config", str(path), *args], path)


def not_after(cert):
    out = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", str(cert)],
                         capture_output=True, text=True, check=True).stdout
    stamp = out.strip().split("=", 1)[1]
    return calendar.timegm(time.strptime(stamp, "%b %d %H:%M:%S %Y GMT"))


def build_info():
    banner = subprocess.run([BIN, "--version", "--mono"], capture_output=True, text=True).stdout
    return re.search(r"version (\S+), build (\d+)\)", banner).groups()


@pytest.fixture
def daemons():
    started = []
    yield started
    for d in started:
        d.kill()


def test_families_build_and_certificate_expiry(tmp_path, daemons, tls_material, echo_backend):
    plain_port, tls_port, metrics_port = free_ports(3)
    tls_tunnel = tunnel(tls_port, echo_backend.port)
    tls_tunnel["listen"]["certs"] = [pair(tls_material.server)]
    daemon = start(tmp_path, config([tunnel(plain_port, echo_backend.port), tls_tunnel],
                                    metrics_port))
    daemons.append(daemon)
    assert daemon.wait_for("Start successfully."), daemon.stderr_lines()
    samples = scrape(metrics_port)

    version, build = build_info()
    assert value(samples, "quillmere_build_info", version=version, build=build) == 1
    tls_name = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (tls_port, echo_backend.port)
    plain_name = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (plain_port, echo_backend.port)
    assert value(samples, "quillmere_certificate_not_after_timestamp_seconds", tunnel=tls_name,
                 cert=str(tls_material.server[0])) == not_after(tls_material.server[0])
    for name in (plain_name, tls_name):
        assert value(samples, "quillmere_connections_accepted_total", tunnel=name) == 0
        assert value(samples, "quillmere_connections_open", tunnel=name) == 0
        assert value(samples, "quillmere_handshake_failures_total", tunnel=name,
                     reason="certificate-missing") == 0
        assert value(samples, "quillmere_dial_failures_total", tunnel=name, reason="refused") == 0
        assert value(samples, "quillmere_handshake_seconds_bucket", tunnel=name, le="+Inf") == 0
    assert value(samples, "quillmere_reloads_total", result="success") == 0
    assert "quillmere_last_reload_success_timestamp_seconds" not in samples


def wait_closed(port, name, count):
    """The scrape once `count` connections of tunnel `name` were counted as
    closed (they are counted when they end, a moment after the client sees
    its end)."""
    deadline = time.monotonic() + PATIENCE
    while True:
        samples = scrape(port)
        closed = sum(v for (labels, v) in samples.get("quillmere_connections_closed_total", [])
                     if labels["tunnel"] == name)
        if closed >= count or time.monotonic() > deadline:
            return samples
        time.sleep(0.05)


def test_counters_move_by_the_traffic_sent(tmp_path, daemons, tls_material, echo_backend):
    plain_port, tls_port, refused_port, metrics_port = free_ports(4)
    dead_backend = free_ports(1)[0]
    tls_tunnel = tunnel(tls_port, echo_backend.port)
    tls_tunnel["listen"]["certs"] = [pair(tls_material.server)]
    daemon = start(tmp_path, config([tunnel(plain_port, echo_backend.port), tls_tunnel,
                                     tunnel(refused_port, dead_backend)], metrics_port))
    daemons.append(daemon)
    assert daemon.wait_for("Start successfully."), daemon.stderr_lines()
    name = "<127.0.0.1:%d -> 127.0.0.1:%d>"

    sizes = [1, 1000, 70000]
    for size in sizes:
        with connect(plain_port) as s:
            payload = os.urandom(size)
            assert send_and_receive(s, payload, size) == payload
    ctx = ssl.create_default_context(cafile=str(tls_material.ca))
    with ctx.wrap_socket(connect(tls_port), server_hostname="localhost") as s:
        s.sendall(b"x" * 5000)
        got = b""
        while len(got) < 5000:
            got += s.recv(65536)
    # A TLS client that sends no certificate to a tunnel that asks none is
    # fine; one that is not TLS at all fails the handshake.
    with connect(tls_port) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        s.recv(100)
    with connect(refused_port) as s:
        s.recv(100)

    plain = name % (plain_port, echo_backend.port)
    samples = wait_closed(metrics_port, plain, len(sizes))
    assert value(samples, "quillmere_connections_accepted_total", tunnel=plain) == len(sizes)
    assert value(samples, "quillmere_connections_open", tunnel=plain) == 0
    for direction in ("client_to_backend", "backend_to_client"):
        assert value(samples, "quillmere_bytes_total", tunnel=plain,
                     direction=direction) == sum(sizes)
    assert value(samples, "quillmere_dial_seconds_count", tunnel=plain) == len(sizes)
    assert value(samples, "quillmere_connection_duration_seconds_bucket", tunnel=plain,
                 le="+Inf") == len(sizes)
    assert value(samples, "quillmere_handshake_seconds_count", tunnel=plain) == 0

    tls = name % (tls_port, echo_backend.port)
    samples = wait_closed(metrics_port, tls, 2)
    assert value(samples, "quillmere_connections_accepted_total", tunnel=tls) == 2
    assert value(samples, "quillmere_bytes_total", tunnel=tls, direction="client_to_backend") == 5000
    assert value(samples, "quillmere_handshake_seconds_count", tunnel=tls) == 1
    assert value(samples, "quillmere_connections_closed_total", tunnel=tls,
                 reason="handshake") == 1
    assert sum(v for (labels, v) in samples["quillmere_handshake_failures_total"]
               if labels["tunnel"] == tls) == 1

    refused = name % (refused_port, dead_backend)
    samples = wait_closed(metrics_port, refused, 1)
    assert value(samples, "quillmere_dial_failures_total", tunnel=refused, reason="refused") == 1
    assert value(samples, "quillmere_connections_closed_total", tunnel=refused,
                 reason="dial") == 1


def test_ready_while_every_tunnel_listens(tmp_path, daemons, echo_backend):
    first, second, metrics_port = free_ports(3)
    daemon = start(tmp_path, config([tunnel(first, echo_backend.port),
                                     tunnel(second, echo_backend.port)], metrics_port))
    daemons.append(daemon)
    assert daemon.wait_for("Start successfully."), daemon.stderr_lines()
    assert get(metrics_port, "/ready")[0::2] == (200, "ready: 2 of 2 tunnels listening\n")

    taken, free, metrics_port = free_ports(3)
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", taken))
        holder.listen(1)
        daemon = start(tmp_path, config([tunnel(taken, echo_backend.port),
                                         tunnel(free, echo_backend.port)], metrics_port),
                       name="taken.json")
        daemons.append(daemon)
        assert daemon.wait_for("Start successfully."), daemon.stderr_lines()
        assert get(metrics_port, "/ready")[0::2] == (503, "not ready: 1 of 2 tunnels listening\n")


def test_paths_methods_and_garbage_leave_the_next_scrape_whole(tmp_path, daemons, echo_backend):
    port, metrics_port = free_ports(2)
    daemon = start(tmp_path, config([tunnel(port, echo_backend.port)], metrics_port))
    daemons.append(daemon)
    assert daemon.wait_for("Start successfully."), daemon.stderr_lines()

    for path in ("/", "/metricsx", "/ready/", "/favicon.ico"):
        assert get(metrics_port, path)[0] == 404, path
    status, headers, _ = get(metrics_port, "/metrics", "POST")
    assert (status, headers["Allow"]) == (405, "GET, HEAD")
    assert get(metrics_port, "/metrics", "HEAD")[0::2] == (200, "")
    for data, status in [
        (b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", b"400"),
        (b"hello there\r\n\r\n", b"400"),
        (b"GET /metrics HTTP/3.0\r\n\r\n", b"505"),
        (b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 20000, b"431"),
    ]:
        assert raw_answer(metrics_port, data).startswith(b"HTTP/1.1 " + status + b" "), data
        assert "quillmere_build_info" in scrape(metrics_port)

    # Clients that never finish their request hold no place a scraper needs,
    # and a flood of connections leaves the endpoint answering.
    idle = [socket.create_connection(("127.0.0.1", metrics_port)) for _ in range(40)]
    try:
        # The ones the endpoint still holds (the newest) start a request.
        for s in idle[-16:]:
            s.sendall(b"GET /metr")
        assert "quillmere_build_info" in scrape(metrics_port)
        for _ in range(300):
            socket.create_connection(("127.0.0.1", metrics_port)).close()
        assert "quillmere_build_info" in scrape(metrics_port)
    finally:
        for s in idle:
            s.close()
    assert daemon.running()


def test_metrics_address_that_cannot_be_bound_ends_the_start(tmp_path, echo_backend):
    port, metrics_port = free_ports(2)
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", metrics_port))
        holder.listen(1)
        daemon = start(tmp_path, config([tunnel(port, echo_backend.port)], metrics_port))
        status, _, err = daemon.finish(timeout=PATIENCE)
    # As a fatal start-up failure: no success line before it, status 4.
    assert (status, err) == (4, [
        "ABORTED: Failed to start the metrics endpoint on 127.0.0.1:%d." % metrics_port,
        "         Error: listen 127.0.0.1:%d: Address already in use." % metrics_port]), err


@pytest.mark.parametrize("metrics, status, error", [
    ({"address": "127.0.0.1", "port": 0}, 2,
     "invalid value at metrics.port: found the number 0, expected an integer from 1 to 65535"),
    ({"address": "127.0.0.1"}, 2,
     "invalid value at metrics.port: found the number 0, expected an integer from 1 to 65535"),
    ({"port": 65536}, 2,
     "invalid value at metrics.port: found the number 65536, expected an integer from 1 to 65535"),
    ({"port": "9100"}, 3,
     'invalid value at metrics.port: found the string "9100", expected an integer'),
    ("127.0.0.1:9100", 3,
     'invalid value at metrics: found the string "127.0.0.1:9100", expected an object'),
])
def test_bad_metrics_value_is_a_configuration_error(tmp_path, metrics, status, error):
    """Range errors are invalid settings (2), wrong types read errors (3)."""
    path = tmp_path / "config.json"
    for command in ("--showcfg", "--check", "--foreground"):
        path.write_text(json.dumps({"tunnels": [], "metrics": metrics}))
        r = subprocess.run([BIN, command, "--mono", "--config", str(path)], capture_output=True,
                           text=True, timeout=PATIENCE, stdin=subprocess.DEVNULL)
        assert r.returncode == status, (command, r.stderr)
        assert "Error: " + error + "." in r.stderr, (command, r.stderr)


def test_showcfg_shows_the_key_only_when_set(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"tunnels": [], "metrics": {"address": "::1", "port": 9100}}))
    out = subprocess.run([BIN, "--showcfg", "--mono", "--config", str(path)], capture_output=True,
                         text=True, timeout=PATIENCE).stdout
    assert '"metrics": {\n        "address": "::1",\n        "port": 9100\n    }' in out, out
    path.write_text(json.dumps({"tunnels": []}))
    out = subprocess.run([BIN, "--showcfg", "--mono", "--config", str(path)], capture_output=True,
                         text=True, timeout=PATIENCE).stdout
    assert "metrics" not in out


def test_reloads_are_counted_and_a_kept_tunnel_keeps_its_counters(tmp_path, daemons,
                                                                  echo_backend):
    kept, added, metrics_port = free_ports(3)
    cfg = config([tunnel(kept, echo_backend.port)], metrics_port)
    daemon = start(tmp_path, cfg, mode="--foreground")
    daemons.append(daemon)
    assert daemon.wait_for("Start successfully."), daemon.stderr_lines()
    with connect(kept) as s:
        assert send_and_receive(s, b"before", 6) == b"before"
    kept_name = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (kept, echo_backend.port)
    wait_closed(metrics_port, kept_name, 1)

    # Just after a second turns, a clock that lags the wall clock dates the reload a second early.
    time.sleep(math.ceil(time.time()) - time.time())
    before = time.time()
    cfg["tunnels"].append(tunnel(added, echo_backend.port))
    daemon.config_path.write_text(json.dumps(cfg))
    daemon.proc.send_signal(signal.SIGHUP)
    assert daemon.wait_for("Reload successfully: 1 kept, 1 new, 0 removed."), daemon.stderr_lines()
    # A changed metrics address needs a restart.
    daemon.config_path.write_text(json.dumps(dict(cfg, metrics={"port": metrics_port})))
    daemon.proc.send_signal(signal.SIGHUP)
    assert daemon.wait_for("Reload refused."), daemon.stderr_lines()
    assert daemon.count("restart needed: the metrics endpoint changed") == 1

    samples = scrape(metrics_port)
    assert value(samples, "quillmere_connections_accepted_total", tunnel=kept_name) == 1
    assert value(samples, "quillmere_bytes_total", tunnel=kept_name,
                 direction="backend_to_client") == 6
    added_name = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (added, echo_backend.port)
    assert value(samples, "quillmere_connections_accepted_total", tunnel=added_name) == 0
    assert value(samples, "quillmere_reloads_total", result="success") == 1
    assert value(samples, "quillmere_reloads_total", result="failure") == 1
    last = value(samples, "quillmere_last_reload_success_timestamp_seconds")
    assert math.floor(before) <= last <= time.time()
    assert get(metrics_port, "/ready")[0::2] == (200, "ready: 2 of 2 tunnels listening\n")


def test_refused_proxy_headers_are_counted_and_logged(tmp_path, daemons, echo_backend):
    """A listener that takes PROXY headers closes a client without one; with
    both on, the counters and the connection log tell."""
    port, metrics_port = free_ports(2)
    record = tunnel(port, echo_backend.port)
    record["listen"]["proxy-protocol"] = "v2"
    daemon = start(tmp_path, config([record], metrics_port, **{"connection-log": True}))
    daemons.append(daemon)
    log = LogReader(daemon)
    assert daemon.wait_for("Start successfully."), daemon.stderr_lines()
    with connect(port) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            s.recv(100)
        except ConnectionResetError:
            pass
    name = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, echo_backend.port)
    samples = wait_closed(metrics_port, name, 1)
    assert value(samples, "quillmere_connections_closed_total", tunnel=name, ended_by="client",
                 reason="proxy-header") == 1
    (line,) = log.records(1)
    assert (line["ended_by"], line["end"]) == ("client", "proxy-header")
