"""The proxies under comparison and the backends they forward to.

A route is one kind of listener: plain or TLS (with the ECDSA or the RSA
certificate) in front of one backend. Every proxy serves each route it can on
its own port, so one running instance of each proxy serves all scenarios."""
import json
import os
import subprocess
import urllib.request
from dataclasses import dataclass

from . import procs


@dataclass(frozen=True)
class Route:
    cert: str | None  # "ecdsa", "rsa" or None for a plain listener
    backend: str  # "iperf", "http", "source" or "redis"


ROUTES = {
    "plain-iperf": Route(None, "iperf"),
    "plain-source": Route(None, "source"),
    "plain-http": Route(None, "http"),
    "tls-ecdsa-source": Route("ecdsa", "source"),
    "tls-ecdsa-http": Route("ecdsa", "http"),
    "tls-rsa-http": Route("rsa", "http"),
    "tls-ecdsa-redis": Route("ecdsa", "redis"),
}


class Certs:
    """One self-signed ECDSA P-256 and one RSA 2048 certificate, made fresh
    for the run and used by every proxy."""

    def __init__(self, workdir):
        self.files = {}
        for kind, algo in (("ecdsa", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                           ("rsa", ["-newkey", "rsa:2048"])):
            crt, key = os.path.join(workdir, f"{kind}.crt"), os.path.join(workdir, f"{kind}.key")
            subprocess.run(["openssl", "req", "-x509", *algo, "-nodes", "-days", "2",
                            "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                           check=True, capture_output=True)
            pem = os.path.join(workdir, f"{kind}.pem")  # certificate and key in one file
            with open(pem, "w") as out:
                out.write(_read(crt) + _read(key))
            self.files[kind] = {"crt": crt, "key": key, "pem": pem}

    def __getitem__(self, kind):
        return self.files[kind]


def _read(path):
    with open(path) as f:
        return f.read()


class Backends:
    """The backends behind every route: our http and source servers, iperf3,
    and redis-server where a scenario needs it. The http and source servers
    also run a second time taking a PROXY header first ("http+proxy",
    "source+proxy"), for the peer that sends one."""

    def __init__(self, qmload, workdir):
        self.workdir = workdir
        self.ports = {}
        for mode in ("http", "source"):
            for name, extra in ((mode, []), (f"{mode}+proxy", ["--proxy-protocol"])):
                proc = procs.start([qmload, "serve", "--mode", mode, *extra],
                                   os.path.join(workdir, f"backend-{name}.log"),
                                   stdout=subprocess.PIPE)
                line = proc.stdout.readline().decode()
                if not line.startswith("listening "):
                    raise procs.StartError(f"{name} backend did not start: "
                                           f"{procs.log_text(proc)}")
                self.ports[name] = int(line.rsplit(":", 1)[1])
        self.iperf_log = os.path.join(workdir, "backend-iperf.log")
        self._start_iperf()

    def _start_iperf(self):
        self.ports["iperf"] = procs.free_port()
        self.iperf = procs.start(["iperf3", "--server", "--bind", "127.0.0.1",
                                  "--port", str(self.ports["iperf"])], self.iperf_log)
        procs.wait_ready(self.iperf, [self.ports["iperf"]])

    def start_redis(self):
        """A plain redis-server on loopback that keeps nothing on disk."""
        port = procs.free_port()
        self.redis = procs.start(["redis-server", "--bind", "127.0.0.1", "--port", str(port),
                                  "--protected-mode", "no", "--save", "", "--appendonly", "no",
                                  "--daemonize", "no", "--dir", self.workdir, "--logfile", ""],
                                 os.path.join(self.workdir, "backend-redis.log"))
        procs.wait_ready(self.redis, [port])
        self.ports["redis"] = port

    def restart_iperf(self):
        """iperf3's server can stay stuck after a failed test."""
        procs.stop(self.iperf)
        self._start_iperf()


class Peer:
    """A proxy (or none, for direct); ports maps each served route to its port.
    wrapper (strace, valgrind) goes before the proxy's command when profiling."""

    name = ""
    label = ""

    def __init__(self, env, wrapper=(), ready_timeout=15.0):
        self.env = env
        self.ports = {}
        self.procs = {}
        self.wrapper = list(wrapper)
        self.ready_timeout = ready_timeout

    def supports(self, route):
        return True

    def start(self, routes):
        self.ports = {r: procs.free_port() for r in routes if self.supports(r)}
        self._launch()
        return self

    def _launch(self):
        raise NotImplementedError

    def pid_for(self, route):
        """The process whose tree serves the route (memory and CPU are read here)."""
        proc = self.procs.get(route) or self.procs.get("*")
        return proc.pid if proc else None

    def stop(self):
        for proc in self.procs.values():
            procs.stop(proc)
        self.procs = {}

    def backend_port(self, route):
        return self.env.backends.ports[ROUTES[route].backend]

    def path(self, name):
        return os.path.join(self.env.workdir, name)

    def version(self):
        return ""


class Direct(Peer):
    """No proxy: the client talks to the backend itself."""

    name, label = "direct", "direct"

    def supports(self, route):
        return ROUTES[route].cert is None

    def start(self, routes):
        self.ports = {r: self.backend_port(r) for r in routes if self.supports(r)}
        return self


class Quillmere(Peer):
    """quillmere as a daemon process, the certificates inline in its
    configuration."""

    name, label = "quillmere", "quillmere"
    top = {}  # top-level keys of its configuration besides the tunnels
    connect_keys = {}  # keys of each tunnel's connect side besides its address

    def binary(self):
        return self.env.quillmere

    def _launch(self):
        tunnels = []
        for route, port in self.ports.items():
            listen = {"address": "127.0.0.1", "port": port}
            cert = ROUTES[route].cert
            if cert:
                files = self.env.certs[cert]
                listen["certs"] = [{"cert": files["crt"], "key": files["key"],
                                    "cert_pem": _read(files["crt"]),
                                    "key_pem": _read(files["key"])}]
            connect = {"address": "127.0.0.1", "port": self.backend_port(route), "timeout": 10,
                       **self.connect_keys}
            tunnels.append({"listen": listen, "connect": connect})
        # Each launch gets its own files: the log is searched for its start note.
        self.env.launches += 1
        config = self.path(f"quillmere-{self.env.launches}.json")
        with open(config, "w") as f:
            json.dump({**self.top, "tunnels": tunnels}, f, indent=1)
        proc = procs.start([*self.wrapper, self.binary(), "--daemon", "--mono", "--config",
                            config], self.path(f"{self.name}-{self.env.launches}.log"),
                           proxy=True)
        self.procs["*"] = proc
        procs.wait_ready(proc, self.ports.values(), log_line="Start successfully.",
                         timeout=self.ready_timeout)

    def version(self):
        out = subprocess.run([self.binary(), "--version", "--mono"], capture_output=True,
                             text=True, timeout=10)
        return " ".join((out.stdout + out.stderr).split())


class Baseline(Quillmere):
    """Another quillmere binary (bench/run --baseline), run like quillmere, so
    that a change can be compared with what came before in one run."""

    name, label = "baseline", "baseline"

    def binary(self):
        return self.env.baseline


class Observed(Quillmere):
    """The same quillmere with the connection log (its lines go to the log
    file, as they would to a collector) and the metrics endpoint on, so that
    each row shows what they cost beside quillmere's own cell. The endpoint
    is scraped once at start, to know that it serves."""

    name, label = "observed", "quillmere+log+metrics"

    def _launch(self):
        self.metrics_port = procs.free_port()
        self.top = {"connection-log": True,
                    "metrics": {"address": "127.0.0.1", "port": self.metrics_port}}
        super()._launch()
        url = f"http://127.0.0.1:{self.metrics_port}/metrics"
        try:
            with urllib.request.urlopen(url, timeout=10) as answer:
                if b"quillmere_build_info" not in answer.read():
                    raise procs.StartError(f"{url} has no build information")
        except OSError as e:
            raise procs.StartError(f"{url}: {e}") from e


class ProxyProtocol(Quillmere):
    """The same quillmere handing every connection's addresses to its backend
    in a PROXY v2 header (behind a TLS listener with the TLS fields too), so
    that each row shows what the header costs. Only our own backends take
    the header: the rows on iperf3 and redis-server leave this peer out."""

    name, label = "proxy-protocol", "quillmere+proxy-protocol"
    connect_keys = {"proxy-protocol": "v2"}

    def supports(self, route):
        return ROUTES[route].backend in ("http", "source")

    def backend_port(self, route):
        return self.env.backends.ports[ROUTES[route].backend + "+proxy"]


class HAProxy(Peer):
    """HAProxy in TCP mode; TLS terminated on the bind line. Defaults apart
    from what the runs need: as many connections as the descriptor limit
    allows, no idle time-outs."""

    name, label = "haproxy", "HAProxy"

    def _launch(self):
        maxconn = procs.max_pairs() + 50
        lines = ["global", f"    maxconn {maxconn}", "", "defaults", "    mode tcp",
                 f"    maxconn {maxconn}", "    timeout connect 10s", "    timeout client 1h",
                 "    timeout server 1h", ""]
        for route, port in self.ports.items():
            cert = ROUTES[route].cert
            tls = f" ssl crt {self.env.certs[cert]['pem']}" if cert else ""
            lines += [f"listen {route}", f"    bind 127.0.0.1:{port}{tls}",
                      f"    server backend 127.0.0.1:{self.backend_port(route)}", ""]
        config = self.path("haproxy.cfg")
        with open(config, "w") as f:
            f.write("\n".join(lines))
        proc = procs.start([*self.wrapper, "haproxy", "-db", "-f", config],
                           self.path("haproxy.log"), proxy=True)
        self.procs["*"] = proc
        procs.wait_ready(proc, self.ports.values(), timeout=self.ready_timeout)

    def version(self):
        out = subprocess.run(["haproxy", "-v"], capture_output=True, text=True, timeout=10)
        return out.stdout.splitlines()[0] if out.stdout else ""


class Stunnel(Peer):
    """stunnel4 as a TLS server in front of a plain backend; it has no plain
    to plain mode. Logging lowered to warnings so it does no per-connection
    logging that the others do not do either."""

    name, label = "stunnel", "stunnel"

    def supports(self, route):
        return ROUTES[route].cert is not None

    def _launch(self):
        lines = ["foreground = yes", "pid =", "syslog = no", "debug = 4", ""]
        for route, port in self.ports.items():
            files = self.env.certs[ROUTES[route].cert]
            lines += [f"[{route}]", f"accept = 127.0.0.1:{port}",
                      f"connect = 127.0.0.1:{self.backend_port(route)}",
                      f"cert = {files['crt']}", f"key = {files['key']}", ""]
        config = self.path("stunnel.conf")
        with open(config, "w") as f:
            f.write("\n".join(lines))
        proc = procs.start(["stunnel", config], self.path("stunnel.log"), proxy=True)
        self.procs["*"] = proc
        procs.wait_ready(proc, self.ports.values())

    def version(self):
        out = subprocess.run(["stunnel", "-version"], capture_output=True, text=True, timeout=10)
        text = out.stdout + out.stderr
        return next((ln.strip() for ln in text.splitlines() if ln.startswith("stunnel ")), "")


class Socat(Peer):
    """socat, one process per listener, forking a child per connection. The
    listen backlog is raised from its default of 5, which would otherwise drop
    connection attempts under load."""

    name, label = "socat", "socat"

    def _launch(self):
        for route, port in self.ports.items():
            cert = ROUTES[route].cert
            common = f"{port},bind=127.0.0.1,reuseaddr,fork,backlog=1024"
            listen = (f"OPENSSL-LISTEN:{common},cert={self.env.certs[cert]['pem']},verify=0"
                      if cert else f"TCP-LISTEN:{common}")
            self.procs[route] = procs.start(
                ["socat", listen, f"TCP:127.0.0.1:{self.backend_port(route)}"],
                self.path(f"socat-{route}.log"), proxy=True)
        for route, proc in self.procs.items():
            procs.wait_ready(proc, [self.ports[route]])

    def version(self):
        out = subprocess.run(["socat", "-V"], capture_output=True, text=True, timeout=10)
        return next((ln.strip() for ln in out.stdout.splitlines()
                     if ln.startswith("socat version")), "")


PEER_TYPES = [Direct, Quillmere, Observed, ProxyProtocol, Baseline, HAProxy, Stunnel, Socat]
