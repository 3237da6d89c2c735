#!/usr/bin/python3
"""Where quillmere spends its work, for tuning the engine: system calls per
megabyte and per connection (strace -c -f), and the functions that take the
instructions (valgrind --tool=callgrind; perf's hardware counters are not
available on every machine this runs on). Short runs of the suite's loads
against one quillmere at a time. Started by bench/profile."""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from benchlib import loads, peers, procs  # noqa: E402
from suite import Env  # noqa: E402

# name -> (route, load(qmload, port, seconds, concurrency), unit of work)
LOADS = {
    "plain-bulk": ("plain-source", lambda q, p, s, _c: loads.bulk(q, p, None, 1, s, 0.5), "MB"),
    "tls-bulk": ("tls-ecdsa-source",
                 lambda q, p, s, _c: loads.bulk(q, p, loads.TLS_AES, 1, s, 0.5), "MB"),
    "plain-churn": ("plain-http", lambda q, p, s, c: loads.churn(q, p, None, c, s, 0.5),
                    "connection"),
    "tls-churn": ("tls-ecdsa-http", lambda q, p, s, c: loads.churn(q, p, loads.TLS_AES, c, s, 0.5),
                  "connection"),
}

# Under callgrind quillmere runs some fifty times slower and one thread at a
# time: fewer connections at once, for longer.
STRACE_RUN = {"seconds": 2, "concurrency": 16}
CALLGRIND_RUN = {"seconds": 8, "concurrency": 2}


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
        result = load(env.qmload, peer.ports[route], run["seconds"], run["concurrency"])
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


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--qmload", required=True)
    ap.add_argument("--quillmere", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--tool", choices=["strace", "callgrind", "both"], default="both")
    ap.add_argument("--loads", default=",".join(LOADS))
    args = ap.parse_args()

    procs.install_cleanup()
    os.makedirs(args.workdir, exist_ok=True)
    env = Env(args.workdir, args.quillmere, args.qmload)
    env.certs = peers.Certs(args.workdir)
    env.backends = peers.Backends(args.qmload, args.workdir)
    sections = []
    for name in args.loads.split(","):
        try:
            if args.tool in ("strace", "both"):
                for peer_type in (peers.Quillmere, peers.HAProxy):
                    log(f"strace: {name}, {peer_type.label}")
                    sections.append(strace_profile(env, name, args.workdir, peer_type))
            if args.tool in ("callgrind", "both"):
                log(f"callgrind: {name}")
                sections.append(callgrind_profile(env, name, args.workdir))
        except (loads.LoadError, procs.StartError) as e:
            sections.append(f"## {name}: FAILED {e}")
    text = "\n\n".join(sections)
    with open(os.path.join(args.workdir, "PROFILE.md"), "w") as f:
        f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
