#!/usr/bin/python3
"""Where quillmere spends its work, for tuning the engine: system calls per
megabyte, connection and request (strace -c -f), where the CPU time goes,
kernel included (perf sampling its cpu-clock: perf's hardware counters are
not available on every machine this runs on), and the functions that take
the instructions (valgrind --tool=callgrind), and which party bounds one
plain bulk stream (sender, proxy or receiver, each one's CPU). Short runs of
the suite's loads against one proxy at a time. Started by bench/run --profile."""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from benchlib import loads, peers, procs  # noqa: E402
from suite import REDIS_CLIENTS, Env  # noqa: E402

# name -> (route, load(qmload, port, run), unit of work). The request loads
# are the latency and redis rows: one request at a time per connection, so
# their cost is mostly the kernel's, which only the perf profile shows.
LOADS = {
    "plain-bulk": ("plain-source",
                   lambda q, p, r: loads.bulk(q, p, None, 1, r["seconds"], 0.5), "MB"),
    "tls-bulk": ("tls-ecdsa-source",
                 lambda q, p, r: loads.bulk(q, p, loads.TLS_AES, 1, r["seconds"], 0.5), "MB"),
    "plain-churn": ("plain-http",
                    lambda q, p, r: loads.churn(q, p, None, r["concurrency"], r["seconds"], 0.5),
                    "connection"),
    "tls-churn": ("tls-ecdsa-http",
                  lambda q, p, r: loads.churn(q, p, loads.TLS_AES, r["concurrency"],
                                              r["seconds"], 0.5), "connection"),
    "tls-resume": ("tls-ecdsa-http",
                   lambda q, p, r: loads.churn(q, p, loads.TLS_AES, r["concurrency"],
                                               r["seconds"], 0.5, resume=True), "connection"),
    "plain-requests": ("plain-http", lambda _q, p, r: loads.wrk_latency(p, False, r["seconds"]),
                       "request"),
    "tls-requests": ("tls-ecdsa-http", lambda _q, p, r: loads.wrk_latency(p, True, r["seconds"]),
                     "request"),
    "redis": ("tls-ecdsa-redis",
              lambda _q, p, r: loads.redis_benchmark(p, r["redis_requests"], REDIS_CLIENTS),
              "request"),
}

# Under strace the redis load can run at a tenth of its speed: fewer requests.
STRACE_RUN = {"seconds": 2, "concurrency": 16, "redis_requests": 2000}
PERF_RUN = {"seconds": 4, "concurrency": 16, "redis_requests": 20000}
# Under callgrind quillmere runs some fifty times slower and one thread at a
# time: fewer connections at once, for longer.
CALLGRIND_RUN = {"seconds": 8, "concurrency": 2, "redis_requests": 2000}
TOOLS = ("strace", "callgrind", "perf", "parties")


def log(text):
    print(text, file=sys.stderr, flush=True)


def profiled_run(env, name, wrapper, run, ready_timeout, when_ready=None,
                 peer_type=peers.Quillmere):
    """Runs one load against a proxy started under wrapper; returns the work
    done, in the load's unit."""
    route, load, unit = LOADS[name]
    peer = peer_type(env, wrapper=wrapper, ready_timeout=ready_timeout).start([route])
    try:
        if when_ready:
            when_ready(peer.procs["*"].pid)
        result = load(env.qmload, peer.ports[route], run)
    finally:
        stop_traced(peer)
    work = result["work"] * 1000 if unit == "MB" else result["work"]
    return work, unit


def stop_traced(peer):
    """Ends quillmere itself first, so that the tracer writes its summary."""
    proc = peer.procs["*"]
    for pid in procs.tree_pids(proc.pid)[1:]:
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        pass
    peer.stop()


def parse_strace(path):
    """syscall -> calls, from an strace -c summary."""
    calls = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    return calls


def strace_profile(env, name, outdir, peer_type):
    """System calls per unit of work, with HAProxy under the same load as the
    reference."""
    out = os.path.join(outdir, f"strace-{peer_type.name}-{name}.txt")
    work, unit = profiled_run(env, name, ["strace", "-f", "-c", "-o", out], STRACE_RUN, 30,
                              peer_type=peer_type)
    calls = parse_strace(out)
    total = sum(calls.values())
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:16]
    lines = [f"## {name}, {peer_type.label}: {total / work:.2f} system calls per {unit} "
             f"({total:,} calls, {work:,.0f} {unit})",
             "splice used: " + ("yes" if calls.get("splice") else "no"),
             *[f"  {sc:<16} {n / work:10.3f} per {unit}" for sc, n in top]]
    return "\n".join(lines)


def callgrind_on(pid):
    """Start-up (key parsing, symbol binding) is left out of the counts."""
    subprocess.run(["callgrind_control", "--instr=on", str(pid)], capture_output=True,
                   timeout=60)


def callgrind_profile(env, name, outdir):
    out = os.path.join(outdir, f"callgrind-{name}.out")
    wrapper = ["valgrind", "--tool=callgrind", "--quiet", "--instr-atstart=no",
               f"--callgrind-out-file={out}"]
    work, unit = profiled_run(env, name, wrapper, CALLGRIND_RUN, 120, when_ready=callgrind_on)
    annotate = subprocess.run(["callgrind_annotate", "--inclusive=no", out],
                              capture_output=True, text=True, timeout=120).stdout
    with open(out + ".txt", "w") as f:
        f.write(annotate)
    total = re.search(r"^([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", annotate, re.MULTILINE)
    instructions = int(total.group(1).replace(",", "")) if total else 0
    rows = [ln for ln in annotate.splitlines() if re.match(r"^\s*[\d,]+ \(\s*[\d.]+%\)", ln)]
    top = [ln.strip() for ln in rows[1:16]]
    return "\n".join([f"## {name}: {instructions / work:,.0f} instructions per {unit} "
                      f"under callgrind ({work:,.0f} {unit})", *[f"  {t}" for t in top]])


PERF_HZ = 4999
# Kernel paths whose inclusive share tells where the proxy's time goes. A
# cpu-clock sample cannot land while interrupts are off; that time shows
# where they come back on (_raw_spin_unlock_irqrestore and the like), inside
# the path that turned them off, so it is counted under that path here.
PERF_PATHS = (
    ("waking another thread (sock_def_readable)", "sock_def_readable"),
    ("waiting and resuming (schedule)", "schedule"),
    ("epoll_wait", "do_epoll_wait"),
    ("epoll_ctl", "do_epoll_ctl"),
    ("splice", "do_splice"),
    ("accept", "do_accept"),
    ("connect", "__sys_connect"),
    ("close", "__fput"),
)


def perf_report(path, *args):
    return subprocess.run(["perf", "report", "-i", path, "--stdio", "-g", "none",
                           "--percent-limit", "0", *args],
                          capture_output=True, text=True, timeout=300).stdout


def perf_shares(path):
    """(samples per object, self samples per symbol, inclusive % per kernel symbol)."""
    by_dso, by_sym, inclusive = {}, [], {}
    for line in perf_report(path, "--no-children", "-n", "--sort", "dso").splitlines():
        m = re.match(r"\s*[\d.]+%\s+(\d+)\s+(\S+)", line)
        if m:
            by_dso[m.group(2)] = int(m.group(1))
    for line in perf_report(path, "--no-children", "-n", "--sort", "sym").splitlines():
        m = re.match(r"\s*[\d.]+%\s+(\d+)\s+\[(.)\]\s+(.+)", line)
        if m:
            by_sym.append((int(m.group(1)), m.group(2), m.group(3).strip()))
    for line in perf_report(path, "--children", "--sort", "sym").splitlines():
        m = re.match(r"\s*([\d.]+)%\s+[\d.]+%\s+\[k\]\s+(\S+)", line)
        if m:
            inclusive.setdefault(m.group(2).split(".")[0], float(m.group(1)))
    return by_dso, by_sym, inclusive


def perf_profile(env, name, outdir, peer_type):
    """Where the proxy's CPU time goes, kernel included, sampled by perf's
    cpu-clock (no hardware counters needed); HAProxy under the same load for
    reference. The whole life of the proxy is sampled; the load dwarfs its
    start-up."""
    out = os.path.join(outdir, f"perf-{peer_type.name}-{name}.data")
    wrapper = ["perf", "record", "-q", "-e", "cpu-clock", "-F", str(PERF_HZ), "-g", "-o", out,
               "--"]
    work, unit = profiled_run(env, name, wrapper, PERF_RUN, 30, peer_type=peer_type)
    by_dso, by_sym, inclusive = perf_shares(out)
    samples = sum(by_dso.values())
    if samples == 0:
        return f"## {name}, {peer_type.label}: perf recorded no samples"
    objects = sorted(by_dso.items(), key=lambda kv: -kv[1])[:6]
    paths = [f"{label} {inclusive[sym]:.1f}%" for label, sym in PERF_PATHS if sym in inclusive]
    top = sorted(by_sym, key=lambda t: -t[0])[:12]
    return "\n".join([
        f"## {name}, {peer_type.label}: {samples / PERF_HZ * 1e6 / work:,.1f} µs of CPU per "
        f"{unit} (perf cpu-clock, {samples:,} samples at {PERF_HZ} Hz, {work:,.0f} {unit})",
        "by object: " + ", ".join(f"{os.path.basename(d)} {100 * n / samples:.1f}%"
                                  for d, n in objects),
        "kernel paths, inclusive: " + (", ".join(paths) or "none sampled"),
        *[f"  {100 * n / samples:5.1f}%  [{kind}] {sym}" for n, kind, sym in top]])


# Where the sender of a plain bulk stream spends its time, inclusive: copying
# into socket memory costs more when the pages it writes are not in cache.
SENDER_PATHS = (
    ("copying into socket memory (_copy_from_iter)", "_copy_from_iter"),
    ("getting pages for it (skb_page_frag_refill)", "skb_page_frag_refill"),
    ("sending (tcp_sendmsg_locked)", "tcp_sendmsg_locked"),
)
PARTIES_WARMUP, PARTIES_CPU_WINDOW, PARTIES_PERF_WINDOW = 1.5, 3.0, 3.0


def cpu_window(pids, seconds):
    """CPU time of each process over the next `seconds`, as % of one CPU,
    and the share of the machine's busy CPU time the hypervisor took (steal):
    no process is charged for it, so with much of it nobody reaches 100%."""
    before = [procs.tree_cpu_seconds(p) for p in pids]
    machine_before = procs.machine_times()
    time.sleep(seconds)
    shares = [100 * (procs.tree_cpu_seconds(p) - b) / seconds for p, b in zip(pids, before)]
    return shares, procs.steal_share(machine_before)


def window_gbit(text, start, end):
    """Gbit/s over iperf3's whole one-second intervals inside [start, end)."""
    inside = [i["sum"] for i in loads.iperf_json(text).get("intervals", [])
              if i["sum"]["start"] >= start - 0.1 and i["sum"]["end"] <= end + 0.1]
    if not inside:
        raise loads.LoadError("iperf3 reported no interval inside the CPU window")
    return sum(i["bytes"] for i in inside) * 8 / 1e9 / sum(i["seconds"] for i in inside)


def parties_profile(env, outdir, peer_type):
    """One plain bulk stream as in a1 (iperf3 -R: the backend sends), with the
    CPU of each party: sender, proxy, receiver. The one at 100% bounds the
    rate; perf on the sender says where its time goes."""
    route = "plain-iperf"
    peer = peer_type(env).start([route])
    seconds = PARTIES_WARMUP + PARTIES_CPU_WINDOW + PARTIES_PERF_WINDOW + 1
    client = subprocess.Popen(loads.iperf_argv(peer.ports[route], 1, seconds, 0),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        time.sleep(PARTIES_WARMUP)
        sender = env.backends.iperf.pid
        proxy = peer.pid_for(route)
        shares, steal = cpu_window([p for p in (sender, proxy, client.pid) if p],
                                   PARTIES_CPU_WINDOW)
        out = os.path.join(outdir, f"perf-sender-{peer_type.name}.data")
        subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(PERF_HZ), "-g",
                        "-p", str(sender), "-o", out, "--", "sleep", str(PARTIES_PERF_WINDOW)],
                       capture_output=True, timeout=PARTIES_PERF_WINDOW + 30)
        text, _ = client.communicate(timeout=seconds + 30)
    finally:
        if client.poll() is None:
            client.kill()
        peer.stop()
    gbit = window_gbit(text, PARTIES_WARMUP, PARTIES_WARMUP + PARTIES_CPU_WINDOW)
    names = ["sender", *(["proxy"] if proxy else []), "receiver"]
    by_dso, by_sym, inclusive = perf_shares(out)
    samples = sum(by_dso.values()) or 1
    paths = [f"{label} {inclusive[sym]:.1f}%" for label, sym in SENDER_PATHS if sym in inclusive]
    top = sorted(by_sym, key=lambda t: -t[0])[:8]
    return "\n".join([
        f"## a1 parties, {peer_type.label}: {gbit:.2f} Gbit/s; CPU of one core: "
        + ", ".join(f"{n} {c:.0f}%" for n, c in zip(names, shares))
        + f"; sender {shares[0] / 100 / max(gbit / 8, 1e-9):.3f} s of CPU per GB; "
        f"steal {steal:.0f}% of the machine's busy time",
        "sender's kernel paths, inclusive: " + (", ".join(paths) or "none sampled"),
        *[f"  {100 * n / samples:5.1f}%  [{kind}] {sym}" for n, kind, sym in top]])


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--qmload", required=True)
    ap.add_argument("--quillmere", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--tool", choices=[*TOOLS, "all"], default="all")
    ap.add_argument("--loads", default=",".join(LOADS))
    args = ap.parse_args()

    procs.install_cleanup()
    procs.place_load()
    os.makedirs(args.workdir, exist_ok=True)
    env = Env(args.workdir, args.quillmere, args.qmload)
    env.certs = peers.Certs(args.workdir)
    env.backends = peers.Backends(args.qmload, args.workdir)
    names = args.loads.split(",")
    if any(peers.ROUTES[LOADS[n][0]].backend == "redis" for n in names):
        env.backends.start_redis()
    tools = TOOLS if args.tool == "all" else (args.tool,)
    sections = []
    for name in names:
        try:
            for tool, profile in (("strace", strace_profile), ("perf", perf_profile)):
                if tool in tools:
                    for peer_type in (peers.Quillmere, peers.HAProxy):
                        log(f"{tool}: {name}, {peer_type.label}")
                        sections.append(profile(env, name, args.workdir, peer_type))
            if "callgrind" in tools:
                log(f"callgrind: {name}")
                sections.append(callgrind_profile(env, name, args.workdir))
        except (loads.LoadError, procs.StartError) as e:
            sections.append(f"## {name}: FAILED {e}")
    if "parties" in tools:
        for peer_type in (peers.Direct, peers.Quillmere, peers.HAProxy):
            log(f"parties: a1, {peer_type.label}")
            try:
                sections.append(parties_profile(env, args.workdir, peer_type))
            except (loads.LoadError, procs.StartError, subprocess.TimeoutExpired) as e:
                sections.append(f"## a1 parties, {peer_type.label}: FAILED {e}")
    text = "\n\n".join(sections)
    with open(os.path.join(args.workdir, "PROFILE.md"), "w") as f:
        f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
