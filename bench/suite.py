#!/usr/bin/python3
"""The benchmark suite: quillmere against HAProxy, stunnel and socat on
loopback, with the same certificates, backends and clients, in one run.
Started by bench/run, which installs the peers and builds the binaries."""
import argparse
import dataclasses
import datetime
import functools
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from benchlib import loads, peers, procs, report  # noqa: E402
from benchlib.report import Metric  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclass
class Env:
    workdir: str
    quillmere: str | None
    qmload: str
    baseline: str | None = None
    certs: peers.Certs = None
    backends: peers.Backends = None
    launches: int = 0


@dataclass
class Durations:
    runs: int
    seconds: float
    warmup: float
    idle_plain: int
    idle_tls: int
    idle_each: int  # stunnel and socat: a thread or a process per connection
    peak_tls: int  # concurrent TLS connections of the memory peak
    handshakes: int  # in-memory handshakes per run of the limit
    redis_requests: int  # per redis-benchmark test


FULL = Durations(runs=3, seconds=2, warmup=1, idle_plain=10000, idle_tls=5000, idle_each=1000,
                 peak_tls=5000, handshakes=2000, redis_requests=50000)
QUICK = Durations(runs=1, seconds=1, warmup=1, idle_plain=1000, idle_tls=500, idle_each=200,
                  peak_tls=500, handshakes=300, redis_requests=10000)
REDIS_CLIENTS = 8
# Client threads for the TLS connection rates: one thread's full handshakes
# cost about what the proxy's do, so a single thread bounds the rate first.
TLS_CHURN_THREADS = 4


@dataclass
class Scenario:
    """One load over one route; each run yields one value per metric key."""
    route: str
    load: Callable[[int], dict]
    metrics: dict  # result key -> Metric
    cpu: tuple | None = None  # (title, unit, scale): CPU per unit of work, shown x scale


def gbit(row, title):
    return Metric(row, title, "Gbit/s", True, 2)


def scenarios(env, d):
    q, s, w = env.qmload, d.seconds, d.warmup
    conn = lambda row, title: Metric(row, title, "conn/s", True, 0)  # noqa: E731
    lat = lambda row, title: Metric(row, title, "µs", False, 1)  # noqa: E731
    per_conn = ("new connections", "µs per connection", 1e6)
    return {
        "a1": Scenario("plain-iperf", lambda p: loads.iperf(p, 1, s, w),
                       {"gbit_per_s": gbit("a1", "plain bulk, 1 stream (iperf3 -R)")},
                       ("plain bulk, 1 stream", "ms per GB", 1e3)),
        "a16": Scenario("plain-iperf", lambda p: loads.iperf(p, 16, s, w),
                        {"gbit_per_s": gbit("a16", "plain bulk, 16 streams (iperf3 -R)")},
                        ("plain bulk, 16 streams", "ms per GB", 1e3)),
        "b-aes": Scenario("tls-ecdsa-source",
                          lambda p: loads.bulk(q, p, loads.TLS_AES, 1, s, w),
                          {"gbit_per_s": gbit("b-aes", "TLS bulk, AES-128-GCM, 1 stream")},
                          ("TLS bulk, AES-128-GCM", "ms per GB", 1e3)),
        "b-chacha": Scenario("tls-ecdsa-source",
                             lambda p: loads.bulk(q, p, loads.TLS_CHACHA, 1, s, w),
                             {"gbit_per_s": gbit("b-chacha", "TLS bulk, CHACHA20, 1 stream")},
                             ("TLS bulk, CHACHA20", "ms per GB", 1e3)),
        "c-ecdsa": Scenario("tls-ecdsa-http",
                            lambda p: loads.churn(q, p, loads.TLS_AES, 16, s, w,
                                                  threads=TLS_CHURN_THREADS),
                            {"per_s": conn("c-ecdsa", "new TLS connections, ECDSA P-256")},
                            ("new TLS connections, ECDSA",) + per_conn[1:]),
        "c-rsa": Scenario("tls-rsa-http",
                          lambda p: loads.churn(q, p, loads.TLS_AES, 16, s, w,
                                                threads=TLS_CHURN_THREADS),
                          {"per_s": conn("c-rsa", "new TLS connections, RSA 2048")},
                          ("new TLS connections, RSA",) + per_conn[1:]),
        "c-resume": Scenario("tls-ecdsa-http",
                             lambda p: loads.churn(q, p, loads.TLS_AES, 16, s, w, resume=True,
                                                   threads=TLS_CHURN_THREADS),
                             {"per_s": conn("c-resume", "new TLS connections, resumed with a "
                                            "session ticket (ECDSA)"),
                              "resumed_pct": Metric("c-resume-share", "of which resumed", "%",
                                                    True, 1)},
                             ("new TLS connections, resumed",) + per_conn[1:]),
        "d": Scenario("plain-http", lambda p: loads.churn(q, p, None, 16, s, w),
                      {"per_s": conn("d", "new plain connections")},
                      ("new plain connections",) + per_conn[1:]),
        "e": Scenario("plain-http", lambda p: loads.wrk_latency(p, False, s),
                      {"p50_us": lat("e-p50", "request/response latency p50"),
                       "p99_us": lat("e-p99", "request/response latency p99")},
                      ("plain requests (keep-alive)", "µs per request", 1e6)),
        "e-tls": Scenario("tls-ecdsa-http", lambda p: loads.wrk_latency(p, True, s),
                          {"p50_us": lat("e-tls-p50", "TLS request/response latency p50"),
                           "p99_us": lat("e-tls-p99", "TLS request/response latency p99")},
                          ("TLS requests (keep-alive)", "µs per request", 1e6)),
        "h-redis": Scenario("tls-ecdsa-redis",
                            lambda p: loads.redis_benchmark(p, d.redis_requests, REDIS_CLIENTS),
                            {"ops_per_s": Metric("h-redis", "redis-benchmark --tls, SET and GET, "
                                                 f"{REDIS_CLIENTS} clients", "ops/s", True, 0)},
                            ("redis SET and GET (redis-benchmark --tls)", "µs per request",
                             1e6)),
    }


STARTED = time.monotonic()


def log(text):
    print(f"{time.monotonic() - STARTED:5.0f}s {text}", file=sys.stderr, flush=True)


def measure(scenario, peer, res, env):
    """One run of a scenario against a peer; a failure is recorded, not raised."""
    port = peer.ports[scenario.route]
    pid = peer.pid_for(scenario.route)
    cpu_before = procs.tree_cpu_seconds(pid) if pid else None
    try:
        result = scenario.load(port)
    except loads.LoadError as e:
        res.fail(f"{peer.label}, {next(iter(scenario.metrics.values())).row}: {e}")
        log(f"    {peer.label}: FAILED {e}")
        if scenario.route == "plain-iperf":
            env.backends.restart_iperf()
        return
    for key, metric in scenario.metrics.items():
        res.add(metric, peer.name, result[key])
    shown = ", ".join(f"{result[k]:.{m.digits}f} {m.unit}" for k, m in scenario.metrics.items())
    log(f"    {peer.label}: {shown}")
    if pid and scenario.cpu and result.get("work"):
        title, unit, scale = scenario.cpu
        spent = procs.tree_cpu_seconds(pid) - cpu_before
        row = next(iter(scenario.metrics.values())).row
        res.add_cpu(title, unit, peer.name, spent / result["work"] * scale, row)


def run_scenarios(chosen, running, res, env, d):
    for sid, scenario in chosen.items():
        serving = [p for p in running if scenario.route in p.ports]
        log(f"[{sid}] {', '.join(m.title for m in scenario.metrics.values())}")
        for rnd in range(d.runs):
            # Rotate the order so that no peer always runs first or last.
            order = serving[rnd % len(serving):] + serving[:rnd % len(serving)]
            for peer in order:
                measure(scenario, peer, res, env)
                check_alive(peer, res)


def check_alive(peer, res):
    for route, proc in list(peer.procs.items()):
        if proc.poll() is not None:
            res.fail(f"{peer.label} exited with status {proc.returncode} "
                     f"({procs.log_text(proc)[-300:].strip()}); restarted")
            peer.stop()
            peer.start(list(peer.ports))
            return


def idle_memory(peer_type, route, count, res, env, metrics, hold_timeout=60):
    """Per idle connection pair: growth of a fresh proxy's memory and open
    descriptors when `count` connections stay open after one request each."""
    memory, fds = metrics
    suite = loads.TLS_AES if peers.ROUTES[route].cert else None
    peer = peer_type(env)
    try:
        peer.start([route])
        pid = peer.pid_for(route)
        hold_argv = [env.qmload, "hold", "--to", f"127.0.0.1:{peer.ports[route]}"]
        if suite:
            hold_argv += ["--tls", suite]
        # Warm the proxy (threads, allocator arenas, TLS context) before the baseline.
        warm = subprocess.run(hold_argv + ["--count", "32"], input="", capture_output=True,
                              text=True, timeout=60)
        if warm.returncode != 0:
            raise loads.LoadError(f"warm-up failed: {warm.stderr.strip()}")
        time.sleep(0.5)
        before, fds_before = procs.tree_pss_kib(pid), procs.tree_fds(pid)
        env.launches += 1
        hold = procs.start(hold_argv + ["--count", str(count), "--batch", "256", "--timeout",
                                         str(hold_timeout)],
                           os.path.join(env.workdir, f"hold-{env.launches}.log"),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            line = hold.stdout.readline().decode()
            if '"ready"' not in line:
                raise loads.LoadError(f"{procs.log_text(hold).strip()}; the proxy had "
                                      f"{procs.tree_fds(pid):,} descriptors open "
                                      f"(limit {procs.fd_limit():,})")
            time.sleep(1.0)
            after, fds_after = procs.tree_pss_kib(pid), procs.tree_fds(pid)
            hold.stdin.close()
            summary = hold.stdout.readline().decode()
            if '"dropped": 0' not in summary:
                raise loads.LoadError(f"connections dropped while idle: {summary.strip()}")
        finally:
            procs.stop(hold)
        per_pair, fds_per_pair = (after - before) / count, (fds_after - fds_before) / count
        res.add(memory, peer.name, per_pair)
        res.add(fds, peer.name, fds_per_pair)
        log(f"    {peer.label}: {per_pair:.1f} KiB and {fds_per_pair:.2f} descriptors per pair "
            f"({count} pairs)")
    except (loads.LoadError, procs.StartError, subprocess.TimeoutExpired) as e:
        res.fail(f"{peer_type.label}, {memory.row}: {e}")
        log(f"    {peer_type.label}: FAILED {e}")
    finally:
        peer.stop()


def run_memory(types, res, env, d):
    # Where the hard open-file limit cannot be raised, hold as many pairs as
    # fit in one proxy process.
    cap = procs.max_pairs()
    counts = {"f-plain": min(d.idle_plain, cap), "f-tls": min(d.idle_tls, cap)}
    for row, route in (("f-plain", "plain-http"), ("f-tls", "tls-ecdsa-http")):
        count = counts[row]
        kind = "TLS" if "tls" in row else "plain"
        metrics = (Metric(row, f"memory per idle {kind} connection pair ({count:,} idle)", "KiB",
                          False, 1),
                   Metric(f"{row}-fds", f"open descriptors per idle {kind} connection pair",
                          "fds", False, 2))
        log(f"[{row}] {metrics[0].title}")
        serving = [t for t in types if t.name != "direct" and t(env).supports(route)]
        for _ in range(d.runs):
            for t in serving:
                # Per-connection threads and processes grow linearly and set up
                # slowly; fewer of them give the same figure in less time.
                n = min(count, d.idle_each) if t.name in ("socat", "stunnel") else count
                idle_memory(t, route, n, res, env, metrics)
    return counts


PEAK_SETTLE = 10.0  # seconds after going idle at which RSS is read
PEAK_GOAL_MB = 32.0
PEAK_PEERS = ("quillmere", "observed", "baseline", "haproxy")


def wait_idle(pid, fds, timeout=30.0):
    """Waits until the proxy holds no more descriptors than `fds` (its count
    before the connections): it has closed both sides of every one."""
    deadline = time.monotonic() + timeout
    while procs.tree_fds(pid) > fds:
        if time.monotonic() > deadline:
            raise loads.LoadError(f"still {procs.tree_fds(pid) - fds} descriptors open "
                                  f"{timeout:.0f} s after the clients closed")
        time.sleep(0.05)
    return time.monotonic()


def rss_after_idle(pid, idle_at):
    """RSS samples (seconds after going idle, KiB) every half second up to
    PEAK_SETTLE seconds; the last one is taken at PEAK_SETTLE."""
    samples = []
    while True:
        elapsed = time.monotonic() - idle_at
        samples.append((elapsed, procs.tree_rss_kib(pid)))
        if elapsed >= PEAK_SETTLE:
            return samples
        time.sleep(min(0.5, PEAK_SETTLE - elapsed))


def hold_peak(env, port, count, pid, timeout=120):
    """Opens `count` TLS connections through the proxy, one request each, and
    closes them all at once; returns the proxy's RSS while all were open."""
    env.launches += 1
    hold = procs.start([env.qmload, "hold", "--to", f"127.0.0.1:{port}", "--tls", loads.TLS_AES,
                        "--count", str(count), "--batch", "256", "--timeout", str(timeout)],
                       os.path.join(env.workdir, f"hold-{env.launches}.log"),
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        if '"ready"' not in hold.stdout.readline().decode():
            raise loads.LoadError(procs.log_text(hold).strip())
        peak = procs.tree_rss_kib(pid)
        hold.stdin.close()
        summary = hold.stdout.readline().decode()
        if '"dropped": 0' not in summary:
            raise loads.LoadError(f"connections dropped while open: {summary.strip()}")
        hold.wait(timeout=30)  # its connections close as it exits
    finally:
        procs.stop(hold)
    return peak


def peak_memory(peer_type, count, res, env, metrics):
    """RSS of a fresh proxy after start (the baseline), with `count` TLS
    connections open, and PEAK_SETTLE seconds after they have all closed."""
    base_metric, peak_metric, after_metric = metrics
    route = "tls-ecdsa-http"
    peer = peer_type(env)
    try:
        peer.start([route])
        pid = peer.pid_for(route)
        time.sleep(0.5)
        base, fds = procs.tree_rss_kib(pid), procs.tree_fds(pid)
        peak = hold_peak(env, peer.ports[route], count, pid)
        samples = rss_after_idle(pid, wait_idle(pid, fds))
    except (loads.LoadError, procs.StartError, subprocess.TimeoutExpired) as e:
        res.fail(f"{peer_type.label}, {after_metric.row}: {e}")
        log(f"    {peer_type.label}: FAILED {e}")
        return
    finally:
        peer.stop()
    after = samples[-1][1]
    res.add(base_metric, peer.name, mb(base))
    res.add(peak_metric, peer.name, mb(peak - base))
    res.add(after_metric, peer.name, mb(after - base))
    back = next((t for t, rss in samples if mb(rss - base) <= PEAK_GOAL_MB), None)
    log(f"    {peer.label}: {mb(base):.1f} MB after start, {mb(peak):.1f} MB with {count:,} open, "
        f"{mb(after):.1f} MB {samples[-1][0]:.1f} s after going idle; "
        + (f"within {PEAK_GOAL_MB:.0f} MB of the start after {back:.1f} s" if back is not None
           else f"not within {PEAK_GOAL_MB:.0f} MB of the start"))
    log("      RSS after going idle (s: MB): "
        + ", ".join(f"{t:.1f}: {mb(rss):.1f}" for t, rss in samples))


def mb(kib):
    return kib * 1024 / 1e6


def run_peak(types, res, env, d):
    count = min(d.peak_tls, procs.max_pairs())
    metrics = (Metric("f-peak-start", "RSS after start, before the peak", "MB", False, 1),
               Metric("f-peak-max", f"RSS growth with {count:,} TLS connections open", "MB",
                      False, 1),
               Metric("f-peak", f"RSS over the start {PEAK_SETTLE:.0f} s after {count:,} TLS "
                      "connections closed", "MB", False, 1))
    log(f"[f-peak] {metrics[2].title}")
    serving = [t for t in types if t.name in PEAK_PEERS]
    for _ in range(d.runs):
        for t in serving:
            peak_memory(t, count, res, env, metrics)
    return count


LIMITS = {
    "g-aes": ("openssl speed -evp aes-128-gcm, 16 KiB blocks", "Gbit/s", 2,
              lambda s: loads.openssl_aes_gcm(s)["gbit_per_s"]),
    "g-ecdsa": ("openssl speed ecdsap256, sign", "sign/s", 0,
                lambda s: loads.openssl_sign("ecdsap256", s)["per_s"]),
    "g-rsa": ("openssl speed rsa2048, sign", "sign/s", 0,
              lambda s: loads.openssl_sign("rsa2048", s)["per_s"]),
}


# The server's CPU time per full TLS 1.3 handshake with OpenSSL alone: what
# no OpenSSL-based proxy can go below per new TLS connection.
HANDSHAKE_LIMITS = {
    "g-hs-ecdsa": ("in-memory TLS 1.3 handshake, ECDSA P-256 and X25519, server CPU",
                   "µs per handshake", 0, "ecdsa", "EC 256"),
    "g-hs-rsa": ("in-memory TLS 1.3 handshake, RSA 2048 and X25519, server CPU",
                 "µs per handshake", 0, "rsa", "RSA 2048"),
}


def handshake_limit(env, cert, key_name, count):
    files = env.certs[cert]
    result = loads.handshake_cost(env.qmload, files["crt"], files["key"], count)
    if result["key"] != key_name:
        raise loads.LoadError(f"measured with a {result['key']} key, not {key_name}")
    return result["us"]


def run_limits(runs, seconds, res, env, handshakes):
    measures = {row: (title, functools.partial(fn, seconds))
                for row, (title, _unit, _digits, fn) in LIMITS.items()}
    measures.update({row: (title, functools.partial(handshake_limit, env, cert, key, handshakes))
                     for row, (title, _unit, _digits, cert, key) in HANDSHAKE_LIMITS.items()})
    medians = {}
    for row, (title, fn) in measures.items():
        values = []
        for _ in range(runs):
            try:
                values.append(fn())
            except loads.LoadError as e:
                res.fail(f"{row}: {e}")
        if values:
            medians[row] = statistics.median(values)
            log(f"[{row}] {title}: {medians[row]:,.2f} (runs: {values})")
    return medians


def limits_table(medians, res, ncpu):
    rows = []
    for row, (title, unit, digits, _fn) in LIMITS.items():
        v = medians.get(row)
        rows.append([f"{row}: {title}", unit, report.fmt(v, digits),
                     report.fmt(v * ncpu if v else None, digits)])
    for row, (title, unit, digits, _cert, _key) in HANDSHAKE_LIMITS.items():
        rows.append([f"{row}: {title}", unit, report.fmt(medians.get(row), digits), "–"])
    direct = res.median("a1", "direct")
    rows.append(["a1 direct: loopback without a proxy, 1 stream", "Gbit/s",
                 report.fmt(direct, 2), "–"])
    return report._table(["limit", "unit", "one core", f"x {ncpu} cores"], rows)


def machine_facts():
    cpu = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    # The limits are scaled to the CPUs a proxy may use.
    proxy_cpus = len(procs.placement.proxy) if procs.placement.pinned else os.cpu_count()
    return {"nproc": os.cpu_count(), "proxy_cpus": proxy_cpus, "cpu": cpu,
            "kernel": platform.release(), "memory": f"{mem_kib / 1024 / 1024:.1f} GiB"}


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def tool_version(argv, pick=0):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "not found"
    lines = [ln.strip() for ln in (out.stdout + out.stderr).splitlines() if ln.strip()]
    return lines[pick] if len(lines) > pick else ""


def git_revision(repo):
    out = subprocess.run(["git", "-C", repo, "describe", "--always", "--dirty"],
                         capture_output=True, text=True)
    return out.stdout.strip() or "unknown"


def write_report(path, res, peer_objs, limit_medians, facts, meta, d, counts):
    ncpu = facts["proxy_cpus"]
    memory_note = []
    if "f-plain" in counts:
        memory_note = [
            f"- Idle memory: a fresh proxy per run, warmed with 32 connections, then "
            f"{counts['f-plain']:,} plain or {counts['f-tls']:,} TLS connections (stunnel and "
            f"socat: {d.idle_each:,}, they run a thread or a process per connection) after one "
            "request each; growth of the proxy's proportional set size (its RSS for one "
            "process) and of its open descriptors, per pair. Kernel socket buffers are not "
            "included."]
    if "f-plain" in counts and counts["f-plain"] < d.idle_plain:
        memory_note[0] += (f" The open-file limit here is {procs.fd_limit():,} per process "
                           "and cannot be raised (no CAP_SYS_RESOURCE), so "
                           f"{counts['f-plain']:,} pairs, not {d.idle_plain:,}, is what one "
                           "proxy process can hold.")
    if "f-peak" in counts:
        memory_note.append(
            "- Memory after a peak: a fresh proxy per run (quillmere, its variants in the run "
            "and HAProxy; not stunnel and socat, which run a thread or a process per "
            f"connection), its RSS 0.5 s after start, then {counts['f-peak']:,} TLS "
            "connections held open after one request each; once they are closed and the "
            "proxy holds no more descriptors than at start (going idle), its RSS is read every "
            f"half second for {PEAK_SETTLE:.0f} s. f-peak is the last reading minus the one "
            "after start; MB are 10^6 bytes.")
    lines = [
        "# Benchmark results",
        "",
        f"Written by `{meta['command']}` on {meta['date']}; the suite rewrites this file on "
        "every full run.",
        "",
        "## Machine",
        "",
        f"- {facts['nproc']} CPUs: {facts['cpu']}; {facts['memory']}; Linux {facts['kernel']}",
        f"- {procs.placement.describe()}",
        f"- Load average at start: {meta['load_start']}; at end: {meta['load_end']}. This "
        "machine is shared and noisy (other builds run on it): absolute numbers mean little, "
        "compare the ratios of this one run.",
        f"- Steal: {meta['steal']:.0f}% of the machine's busy CPU time over the run went to "
        "the host (time a CPU had work but waited for the hypervisor; no process is charged "
        "for it); where it is high, the rates and latencies say more about the host than "
        "about the proxies.",
        f"- Run time: {meta['elapsed']:.0f} s; medians of {d.runs} runs per cell, runs "
        "interleaved across the peers.",
        "",
        "## Versions",
        "",
        *[f"- {name}: {version}" for name, version in meta["versions"].items()],
        "",
        "## Results (medians)",
        "",
        "Ratios are quillmere / peer: above 1.0x quillmere is ahead where higher is better, "
        "below 1.0x where lower is better.",
        "",
        report.results_table(res, peer_objs),
        "",
        "## Targets",
        "",
        report.targets_table(report.targets(res, limit_medians, ncpu)),
        "",
        "## Limits of this machine",
        "",
        limits_table(limit_medians, res, ncpu),
        "",
        "## Proxy CPU time per unit of work (medians; less noisy than rates on a shared "
        "machine)",
        "",
        report.cpu_table(res, peer_objs),
        "",
        "## Setup",
        "",
        "- Client and backends: `qmload` (bench/loadclient) for TLS bulk downloads, connection "
        "rates and idle connections, with a single-threaded epoll backend; the TLS connection "
        f"rates (c rows) spread their 16 client slots over {TLS_CHURN_THREADS} client threads, "
        "since one thread's handshakes bound the rate before any proxy does; iperf3 -R for plain "
        "bulk; wrk (one connection, keep-alive) for latency; TLS 1.3 with X25519, the client "
        "offers only the suite named in the row and never resumes a session (c-resume "
        "aside).",
        "- Same self-signed ECDSA P-256 and RSA 2048 certificates for every proxy; HAProxy "
        "in TCP mode, stunnel4 and socat with their defaults except: HAProxy maxconn and idle "
        "time-outs, stunnel logging at warnings, socat listen backlog 1024.",
        "- quillmere+log+metrics and quillmere+proxy-protocol: the same binary with "
        "`connection-log` (lines to its log file) and the `metrics` endpoint on, and with "
        "`proxy-protocol` \"v2\" on every connect side (behind a TLS listener the header "
        "carries the TLS fields), to a second instance of each `qmload serve` backend that "
        "checks and drops the header; iperf3 and redis-server take no header, so a1, a16 "
        "and h-redis have no quillmere+proxy-protocol cell. The targets on them take each "
        "one's CPU per unit of work against quillmere's on the same load and name the load "
        "where the capability costs most.",
        f"- c-resume: `qmload churn --resume`: each of the 16 client slots keeps the session "
        "of its first connection that got a session ticket and offers it on every later one; "
        f"a run in which fewer than {loads.RESUMED_AT_LEAST:.0%} of the connections resumed "
        "fails. Every proxy issues tickets with its defaults: quillmere's `custom` item "
        "`sessionticketsdisabled` is unset and its process makes its own ticket keys, as one "
        "instance needs.",
        f"- h-redis: `redis-benchmark --tls --insecure -t set,get -P 1 -n {d.redis_requests} "
        f"-c {REDIS_CLIENTS}` through each proxy's TLS listener (ECDSA) to a plain "
        "redis-server on loopback that keeps nothing on disk; operations per second over "
        "both tests (all requests over the sum of the two tests' times).",
        f"- g-hs-ecdsa, g-hs-rsa: `qmload handshakes`: {d.handshakes:,} full TLS 1.3 "
        "handshakes (TLS_AES_128_GCM_SHA256, X25519, this run's certificates, the server "
        "issuing its default session tickets) between an OpenSSL client and server over a "
        "BIO pair in one thread; the server's thread CPU time in SSL_do_handshake per "
        "handshake. The targets on TLS connection CPU compare quillmere's CPU per new TLS "
        "connection (c-ecdsa, c-rsa) with that plus its CPU per new plain connection (d).",
        *memory_note,
        "",
        "## All runs",
        "",
        report.runs_table(res, peer_objs),
        "",
    ]
    if res.failures:
        lines += ["## Failures", "", *[f"- {f}" for f in res.failures], ""]
    text = "\n".join(lines)
    with open(path, "w") as f:
        f.write(text)
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--qmload", required=True)
    ap.add_argument("--quillmere", help="the binary; left out, only the peers run")
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--results", required=True, help="the Markdown report to write")
    ap.add_argument("--quick", action="store_true", help="one short run per cell")
    ap.add_argument("--runs", type=int, help="runs per cell (default 3, 1 with --quick); "
                    "more make the medians of a comparison steadier on a noisy machine")
    ap.add_argument("--only", help="comma-separated scenario ids (a1,a16,b-aes,b-chacha,"
                    "c-ecdsa,c-rsa,c-resume,d,e,e-tls,h-redis,f,f-peak,g)")
    ap.add_argument("--baseline", help="a second quillmere binary, reported as the peer "
                    "'baseline' (qm/baseline ratios compare the two)")
    ap.add_argument("--peers", help="comma-separated peers to run besides quillmere "
                    "(direct,observed,proxy-protocol,baseline,haproxy,stunnel,socat); default: "
                    "all there are")
    ap.add_argument("--command", default="bench/run")
    args = ap.parse_args()

    d = QUICK if args.quick else FULL
    if args.runs:
        d = dataclasses.replace(d, runs=args.runs)
    started = time.monotonic()
    meta = {"command": args.command, "load_start": loadavg(), "times_start": procs.machine_times(),
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}
    procs.install_cleanup()
    procs.place_load()
    os.makedirs(args.workdir, exist_ok=True)
    env = Env(args.workdir, args.quillmere, args.qmload, args.baseline)
    env.certs = peers.Certs(args.workdir)
    env.backends = peers.Backends(args.qmload, args.workdir)

    wanted = set(args.peers.split(",")) if args.peers else None
    types = [t for t in peers.PEER_TYPES
             if (t not in (peers.Quillmere, peers.Observed, peers.ProxyProtocol)
                 or args.quillmere)
             and (t is not peers.Baseline or args.baseline)
             and (t is peers.Quillmere or wanted is None or t.name in wanted)]
    chosen_ids = set(args.only.split(",")) if args.only else None
    all_scenarios = scenarios(env, d)
    chosen = {k: v for k, v in all_scenarios.items() if not chosen_ids or k in chosen_ids}
    res = report.Results()
    if any(peers.ROUTES[sc.route].backend == "redis" for sc in chosen.values()):
        env.backends.start_redis()

    running = []
    for t in types:
        try:
            running.append(t(env).start(sorted({sc.route for sc in chosen.values()})))
        except procs.StartError as e:
            res.fail(f"{t.label} did not start: {e}")
            log(f"{t.label} did not start: {e}")
    peer_objs = [t(env) for t in types]
    meta["versions"] = {
        "quillmere": (peers.Quillmere(env).version() + f" (git {git_revision(REPO)}, "
                      "Release build)") if args.quillmere else "not run",
        "quillmere+log+metrics": ("the same binary with connection-log and metrics on"
                                  if args.quillmere else "not run"),
        "quillmere+proxy-protocol": ("the same binary sending a PROXY v2 header to each "
                                     "backend" if args.quillmere else "not run"),
        "baseline": (peers.Baseline(env).version() + f" ({args.baseline})"
                     if args.baseline else "not run"),
        "HAProxy": peers.HAProxy(env).version(),
        "stunnel": peers.Stunnel(env).version(),
        "socat": peers.Socat(env).version(),
        "OpenSSL": tool_version(["openssl", "version"]),
        "wrk": tool_version(["wrk", "-v"]),
        "iperf3": tool_version(["iperf3", "-v"]),
        "redis": tool_version(["redis-server", "--version"]),
    }

    try:
        run_scenarios(chosen, running, res, env, d)
    finally:
        for peer in running:
            peer.stop()
    counts = {}
    if not chosen_ids or "f" in chosen_ids:
        counts = run_memory(types, res, env, d)
    if not chosen_ids or "f-peak" in chosen_ids:
        counts["f-peak"] = run_peak(types, res, env, d)
    limit_medians = {}
    if not chosen_ids or "g" in chosen_ids:
        limit_medians = run_limits(d.runs, 1 if args.quick else 2, res, env, d.handshakes)

    meta["load_end"] = loadavg()
    meta["steal"] = procs.steal_share(meta["times_start"])
    meta["elapsed"] = time.monotonic() - started
    text = write_report(args.results, res, peer_objs, limit_medians, machine_facts(), meta, d,
                        counts)
    print(text)
    log(f"report written to {args.results}")
    return 1 if res.failures else 0


if __name__ == "__main__":
    sys.exit(main())
