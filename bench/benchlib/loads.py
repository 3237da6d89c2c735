"""Load generators and their results. Each returns a dict of metrics and
`work`, the units of work done over the whole run (for CPU cost per unit)."""
import csv
import json
import re
import subprocess

TLS_AES = "TLS_AES_128_GCM_SHA256"
TLS_CHACHA = "TLS_CHACHA20_POLY1305_SHA256"


class LoadError(RuntimeError):
    pass


def _run(argv, timeout):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise LoadError(f"{argv[0]} {argv[1]} timed out after {timeout:.0f}s") from e
    if out.returncode != 0:
        raise LoadError(f"{' '.join(argv[:2])} exited {out.returncode}: "
                        f"{(out.stderr or out.stdout).strip()[-300:]}")
    return out.stdout


def _last_json(text):
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise LoadError(f"no result in output: {text[-300:]}")


def iperf_argv(port, streams, seconds, warmup):
    """iperf3 downloads (-R: the server sends) through the port, reported as JSON."""
    return ["iperf3", "--client", "127.0.0.1", "--port", str(port), "--reverse",
            "--parallel", str(streams), "--time", str(seconds), "--omit", str(warmup),
            "--json", "--connect-timeout", "5000"]


def iperf_json(out):
    """iperf3's --json output, read; a failed test raises."""
    try:
        result = json.loads(out)
    except ValueError as e:
        raise LoadError(f"iperf3 output not understood: {out[-300:]}") from e
    if "error" in result:
        raise LoadError(f"iperf3: {result['error']}")
    return result


def iperf(port, streams, seconds, warmup):
    """iperf3 downloads through the port: rate and gigabytes moved."""
    out = _run(iperf_argv(port, streams, seconds, warmup), timeout=seconds + warmup + 20)
    result = iperf_json(out)
    try:
        received = result["end"]["sum_received"]
        total = sum(i["sum"]["bytes"] for i in result["intervals"])
    except KeyError as e:
        raise LoadError(f"iperf3 output not understood: {out[-300:]}") from e
    return {"gbit_per_s": received["bits_per_second"] / 1e9, "work": total / 1e9}


def bulk(qmload, port, suite, streams, seconds, warmup):
    """qmload bulk: TLS (or plain, with suite None) downloads from the source backend."""
    argv = [qmload, "bulk", "--to", f"127.0.0.1:{port}", "--streams", str(streams),
            "--seconds", str(seconds), "--warmup", str(warmup)]
    if suite:
        argv += ["--tls", suite]
    result = _last_json(_run(argv, timeout=seconds + warmup + 30))
    return {"gbit_per_s": result["gbit_per_s"], "work": result["total_bytes"] / 1e9}


# With resume, a run in which fewer connections resumed is no measurement of
# resumed handshakes: each client slot makes one full handshake in the warm-up.
RESUMED_AT_LEAST = 0.9


def churn(qmload, port, suite, concurrency, seconds, warmup, resume=False, threads=1):
    """qmload churn: new connections per second, each with one request, from
    `concurrency` slots over `threads` client threads; with resume, each slot
    resumes the session of its first connection."""
    argv = [qmload, "churn", "--to", f"127.0.0.1:{port}", "--concurrency", str(concurrency),
            "--threads", str(threads), "--seconds", str(seconds), "--warmup", str(warmup)]
    if suite:
        argv += ["--tls", suite]
    if resume:
        argv += ["--resume"]
    result = _last_json(_run(argv, timeout=seconds + warmup + 30))
    # A failing proxy must not look fast: more than 1% failed connections
    # make the run a failure.
    if result["errors"] > max(1, result["completed"] // 100):
        raise LoadError(f"{result['errors']} of {result['completed'] + result['errors']} "
                        "connections failed")
    out = {"per_s": result["per_s"], "work": result["total_completed"]}
    if resume:
        resumed, completed = result["resumed"], result["completed"]
        if resumed < RESUMED_AT_LEAST * completed:
            raise LoadError(f"only {resumed} of {completed} connections resumed their session "
                            f"(at least {RESUMED_AT_LEAST:.0%} must)")
        out["resumed_pct"] = 100 * resumed / completed
    return out


def handshake_cost(qmload, cert, key, count):
    """qmload handshakes: the server's CPU time per full TLS 1.3 handshake,
    in memory (no sockets, no proxy), in µs."""
    result = _last_json(_run([qmload, "handshakes", "--cert", cert, "--key", key,
                              "--tls", TLS_AES, "--count", str(count)], timeout=120))
    return {"us": result["server_us_per_handshake"], "key": result["key"]}


REDIS_TESTS = ("SET", "GET")


def redis_benchmark(port, requests, clients):
    """redis-benchmark over TLS: SET then GET, `requests` each, one request at
    a time per client; operations per second over both tests."""
    argv = ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "--tls", "--insecure",
            "-t", ",".join(REDIS_TESTS).lower(), "-P", "1", "-n", str(requests),
            "-c", str(clients), "--csv"]
    out = _run(argv, timeout=60 + requests / 500)
    rates = {}
    for row in csv.reader(out.splitlines()):
        if len(row) > 1 and row[0] in REDIS_TESTS:
            try:
                rates[row[0]] = float(row[1])
            except ValueError:
                pass
    if set(rates) != set(REDIS_TESTS) or 0 in rates.values():
        raise LoadError(f"redis-benchmark output not understood: {out[-300:]}")
    seconds = sum(requests / rate for rate in rates.values())
    total = requests * len(REDIS_TESTS)
    return {"ops_per_s": total / seconds, "work": total}


_UNITS_US = {"us": 1.0, "ms": 1e3, "s": 1e6}


def _latency_us(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    if not m:
        raise LoadError(f"wrk latency not understood: {text}")
    return float(m.group(1)) * _UNITS_US[m.group(2)]


def wrk_latency(port, tls, seconds):
    """wrk on one keep-alive connection: round-trip latency percentiles."""
    scheme = "https" if tls else "http"
    out = _run(["wrk", "--threads", "1", "--connections", "1", "--duration", f"{seconds}s",
                "--latency", f"{scheme}://127.0.0.1:{port}/"], timeout=seconds + 20)
    percentiles = dict(re.findall(r"^\s+(50|99)%\s+(\S+)$", out, re.MULTILINE))
    requests = re.search(r"^\s*(\d+) requests in", out, re.MULTILINE)
    if "50" not in percentiles or "99" not in percentiles or not requests:
        raise LoadError(f"wrk output not understood: {out[-300:]}")
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    if bad:
        raise LoadError(f"wrk: {bad.group(0)}")
    return {"p50_us": _latency_us(percentiles["50"]), "p99_us": _latency_us(percentiles["99"]),
            "work": int(requests.group(1))}


def _speed(args, seconds):
    out = _run(["openssl", "speed", "-mr", "-seconds", str(seconds), *args],
               timeout=4 * seconds + 30)
    return out.splitlines()


def openssl_aes_gcm(seconds):
    """openssl speed -evp aes-128-gcm on 16 KiB blocks, one core."""
    for line in _speed(["-evp", "aes-128-gcm", "-bytes", "16384"], seconds):
        if line.startswith("+F:"):
            return {"gbit_per_s": float(line.split(":")[3]) * 8 / 1e9}
    raise LoadError("openssl speed aes-128-gcm printed no result")


def openssl_sign(algorithm, seconds):
    """openssl speed sign rate of ecdsap256 or rsa2048, one core."""
    for line in _speed([algorithm], seconds):
        if line.startswith(("+F2:", "+F4:")):
            return {"per_s": float(line.split(":")[3])}
    raise LoadError(f"openssl speed {algorithm} printed no result")
