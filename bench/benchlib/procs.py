"""Processes of a benchmark run: starting them in their own process groups,
waiting until they listen, measuring their memory and CPU time, and stopping
every one of them when the run ends, also on failure."""
import atexit
import os
import resource
import signal
import socket
import subprocess
import time

_started = []  # every Popen this run started, stopped in reverse order
_handed_out = set()  # ports given to listeners of this run

CLK_TCK = os.sysconf("SC_CLK_TCK")


class StartError(RuntimeError):
    pass


def fd_limit():
    """The open-file limit that this run and its children have."""
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def max_pairs():
    """Connection pairs one proxy process can hold: two descriptors each,
    and some to spare for listeners, pipes and logs."""
    return (fd_limit() - 200) // 2


def free_port():
    """A loopback port no listener of this run uses, found by binding port 0."""
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port
    raise StartError("no free port found")


class Placement:
    """Which CPUs the proxies run on and which the clients and backends do.
    On a machine with enough CPUs the proxy under test gets a few of its own:
    it is then what limits the rates, its CPU time is not shared with the
    load, and every proxy sizes its threads to the same CPUs. Spread over
    all of a large virtual machine's CPUs, a proxy pays mostly for waking
    idle ones, which says little about the proxy."""

    PROXY_CPUS = 2
    LEAST_FOR_LOAD = 4

    def __init__(self, cpus):
        cpus = sorted(cpus)
        if len(cpus) >= self.PROXY_CPUS + self.LEAST_FOR_LOAD:
            self.proxy, self.load = cpus[:self.PROXY_CPUS], cpus[self.PROXY_CPUS:]
        else:
            self.proxy, self.load = None, None

    @property
    def pinned(self):
        return self.proxy is not None

    def describe(self):
        if not self.pinned:
            return ("Proxies, clients and backends share every CPU: there are too few to give "
                    "the proxy CPUs of its own.")
        return (f"Each proxy runs on CPUs {_cpu_list(self.proxy)} (sched_setaffinity; every "
                "proxy sizes its worker threads to them), clients and backends on CPUs "
                f"{_cpu_list(self.load)}.")


def _cpu_list(cpus):
    return f"{cpus[0]}-{cpus[-1]}" if cpus == list(range(cpus[0], cpus[-1] + 1)) else \
        ",".join(map(str, cpus))


placement = Placement(os.sched_getaffinity(0))


def place_load():
    """Moves this process, and so every child it starts from now on, to the
    load's CPUs; proxies are moved to theirs as they start."""
    if placement.pinned:
        os.sched_setaffinity(0, placement.load)


def start(argv, log_path, stdin=subprocess.DEVNULL, stdout=None, proxy=False):
    """Starts argv in a new session (so its forked children can be stopped with
    it); stderr, and stdout unless given, go to log_path. A proxy runs on the
    proxies' CPUs."""
    log = open(log_path, "ab")
    cpus = placement.proxy if proxy and placement.pinned else None
    proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout or log, stderr=log,
                            start_new_session=True,
                            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
    log.close()
    proc.log_path = log_path
    _started.append(proc)
    return proc


def stop(proc, grace=5.0):
    """SIGTERM to the process group we started, SIGKILL after the grace time."""
    if proc.poll() is None:
        _signal_group(proc, signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            _signal_group(proc, signal.SIGKILL)
            proc.wait(timeout=grace)
    else:
        _signal_group(proc, signal.SIGKILL)  # forked children may outlive it
    if proc in _started:
        _started.remove(proc)


def _signal_group(proc, sig):
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass


def stop_all():
    for proc in reversed(list(_started)):
        try:
            stop(proc, grace=2.0)
        except Exception:  # noqa: BLE001 - cleanup must reach every process
            pass


def install_cleanup():
    """Stops everything we started at exit and on SIGINT/SIGTERM/SIGHUP."""
    atexit.register(stop_all)

    def on_signal(signum, _frame):
        stop_all()
        raise SystemExit(128 + signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)


def listening_ports():
    """Local ports in LISTEN state, from /proc/net/tcp and tcp6; reading them
    makes no connection, so probing disturbs no peer."""
    ports = set()
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except FileNotFoundError:
            pass
    return ports


def log_text(proc):
    try:
        with open(proc.log_path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_ready(proc, ports, log_line=None, timeout=15.0):
    """Waits until every port listens and, if given, log_line is in the log."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise StartError(f"{proc.args[0]} exited with status {proc.returncode}: "
                             f"{log_text(proc)[-400:]}")
        if set(ports) <= listening_ports() and (log_line is None or log_line in log_text(proc)):
            return
        time.sleep(0.05)
    raise StartError(f"{proc.args[0]} not ready after {timeout:.0f}s: {log_text(proc)[-400:]}")


def tree_pids(pid):
    """pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo.extend(children.get(p, []))
    return pids


def _tree_field_kib(pid, name, field):
    """The KiB of `field` in /proc/PID/`name`, summed over the process tree."""
    total = 0
    for p in tree_pids(pid):
        try:
            with open(f"/proc/{p}/{name}") as f:
                for line in f:
                    if line.startswith(field):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def tree_pss_kib(pid):
    """Proportional set size summed over the process tree, in KiB. For one
    process its growth is the growth of RSS; for forked children it counts
    shared pages once instead of once per child."""
    return _tree_field_kib(pid, "smaps_rollup", "Pss:")


def tree_rss_kib(pid):
    """Resident set size summed over the process tree, in KiB."""
    return _tree_field_kib(pid, "status", "VmRSS:")


def tree_fds(pid):
    """Open file descriptors of the process tree."""
    total = 0
    for p in tree_pids(pid):
        try:
            total += len(os.listdir(f"/proc/{p}/fd"))
        except OSError:
            pass
    return total


def tree_cpu_seconds(pid):
    """User and system CPU time of the process tree, including reaped children."""
    total = 0
    for p in tree_pids(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # utime, stime, cutime, cstime are fields 14-17 of stat; here 11-14.
        total += sum(int(x) for x in fields[11:15])
    return total / CLK_TCK


def machine_times():
    """The machine's CPU times from /proc/stat, in ticks: (steal, busy), busy
    being all but idle and iowait. Steal is time this machine's CPUs had
    work but the hypervisor did not run them; no process is charged for
    it."""
    with open("/proc/stat") as f:
        user, nice, system, _idle, _iowait, irq, softirq, steal = \
            (int(x) for x in f.readline().split()[1:9])
    return steal, user + nice + system + irq + softirq + steal


def steal_share(since):
    """% of the machine's busy CPU time stolen since `since` (machine_times())."""
    steal, busy = machine_times()
    return 100 * (steal - since[0]) / max(1, busy - since[1])
