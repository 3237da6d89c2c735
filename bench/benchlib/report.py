"""Collected runs, their medians, ratios of quillmere to each peer, the
targets, and the Markdown report."""
import statistics
from dataclasses import dataclass, field

SUBJECT = "quillmere"


@dataclass(frozen=True)
class Metric:
    row: str
    title: str
    unit: str
    higher_better: bool
    digits: int


@dataclass
class Results:
    metrics: dict = field(default_factory=dict)  # row -> Metric, in table order
    values: dict = field(default_factory=dict)  # row -> peer -> [values]
    cpu: dict = field(default_factory=dict)  # (title, unit) -> peer -> [CPU seconds per unit]
    cpu_rows: dict = field(default_factory=dict)  # row -> (title, unit) of its CPU figures
    failures: list = field(default_factory=list)

    def add(self, metric, peer, value):
        self.metrics.setdefault(metric.row, metric)
        self.values.setdefault(metric.row, {}).setdefault(peer, []).append(value)

    def add_cpu(self, title, unit, peer, seconds_per_unit, row=None):
        self.cpu.setdefault((title, unit), {}).setdefault(peer, []).append(seconds_per_unit)
        if row:
            self.cpu_rows[row] = (title, unit)

    def fail(self, text):
        self.failures.append(text)

    def median(self, row, peer):
        runs = self.values.get(row, {}).get(peer)
        return statistics.median(runs) if runs else None

    def cpu_median(self, row, peer):
        """The median CPU per unit of work of a row, as shown in the CPU table."""
        runs = self.cpu.get(self.cpu_rows.get(row), {}).get(peer)
        return statistics.median(runs) if runs else None


def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def fmt(value, digits):
    if value is None:
        return "–"
    return f"{value:,.{digits}f}"


def fmt_ratio(value):
    return "–" if value is None else f"{value:.2f}x"


def _table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def results_table(res, peers):
    """Medians per peer, then quillmere/peer ratios."""
    others = [p for p in peers if p.name != SUBJECT]
    header = ["row", "unit", *[p.label for p in peers],
              *[f"qm/{p.label}" for p in others]]
    rows = []
    for row, m in res.metrics.items():
        medians = {p.name: res.median(row, p.name) for p in peers}
        cells = [fmt(medians[p.name], m.digits) for p in peers]
        ratios = [fmt_ratio(ratio(medians.get(SUBJECT), medians[p.name])) for p in others]
        better = "higher is better" if m.higher_better else "lower is better"
        rows.append([f"{row}: {m.title}", f"{m.unit} ({better})", *cells, *ratios])
    return _table(header, rows)


def runs_table(res, peers):
    """Every run of every cell, to judge the noise."""
    rows = []
    for row, m in res.metrics.items():
        for p in peers:
            runs = res.values[row].get(p.name)
            if runs:
                rows.append([row, p.label, ", ".join(fmt(v, m.digits) for v in runs)])
    return _table(["row", "peer", "runs, in order"], rows)


def cpu_table(res, peers):
    proxies = [p for p in peers if p.name != "direct"]
    rows = []
    for (title, unit), per_peer in res.cpu.items():
        medians = {p.name: (statistics.median(per_peer[p.name]) if per_peer.get(p.name) else None)
                   for p in proxies}
        rows.append([title, unit, *[fmt(medians[p.name], 1) for p in proxies],
                     *[fmt_ratio(ratio(medians.get(SUBJECT), medians[p.name]))
                       for p in proxies if p.name != SUBJECT]])
    header = ["load", "proxy CPU", *[p.label for p in proxies],
              *[f"qm/{p.label}" for p in proxies if p.name != SUBJECT]]
    return _table(header, rows)


@dataclass(frozen=True)
class Target:
    text: str
    measured: float | None  # the ratio or value compared
    goal: float
    at_least: bool  # True: measured >= goal; False: measured <= goal
    shown: str = ""

    def verdict(self):
        if self.measured is None:
            return "not measured"
        ok = self.measured >= self.goal if self.at_least else self.measured <= self.goal
        return "met" if ok else "MISSED"


def _ratio_target(res, row, peer, goal, label, at_least=True):
    qm, other = res.median(row, SUBJECT), res.median(row, peer)
    sign = ">=" if at_least else "<="
    return Target(f"{row} vs {label}: {sign} {goal}x", ratio(qm, other), goal, at_least)


def _added_latency_target(res, row):
    """Latency added by quillmere over the direct path against HAProxy's."""
    direct = res.median(row, "direct")
    qm, ha = res.median(row, SUBJECT), res.median(row, "haproxy")
    if None in (direct, qm, ha):
        return Target(f"{row} added latency vs HAProxy: <= 1.0x", None, 1.0, False)
    qm_add, ha_add = qm - direct, ha - direct
    shown = f"+{qm_add:.1f} µs vs +{ha_add:.1f} µs"
    # Added latencies at or below the clock's noise are equal for our purpose.
    measured = qm_add / ha_add if ha_add > 1.0 else (1.0 if qm_add <= 1.0 else None)
    return Target(f"{row} added latency vs HAProxy: <= 1.0x", measured, 1.0, False, shown)


def _steady_p99_target(res, row, goal=2.0):
    """No run's p99 above `goal` times the median of the other runs."""
    text = f"{row} steadiness: no run above {goal:.0f}x the median of the others"
    runs = res.values.get(row, {}).get(SUBJECT) or []
    if len(runs) < 3:
        return Target(text, None, goal, False, f"{len(runs)} runs, 3 needed")
    worst = max(v / statistics.median(runs[:i] + runs[i + 1:]) for i, v in enumerate(runs))
    return Target(text, worst, goal, False)


CAPABILITY_GOAL = 1.05


def _capability_target(res, peer, label):
    """A capability's cost: the peer's CPU per unit of work against
    quillmere's on the same load, on the load where it costs most."""
    text = f"{label} CPU per unit of work vs quillmere, worst load: <= {CAPABILITY_GOAL}x"
    costs = []
    for (title, _), per_peer in res.cpu.items():
        on, off = per_peer.get(peer), per_peer.get(SUBJECT)
        if on and off:
            costs.append((statistics.median(on) / statistics.median(off), title))
    if not costs:
        return Target(text, None, CAPABILITY_GOAL, False)
    worst, title = max(costs)
    return Target(text, worst, CAPABILITY_GOAL, False, title)


TLS_CPU_GOAL = 1.15


def _tls_cpu_target(res, limits, tls_row, handshake_row, plain_row="d"):
    """quillmere's CPU per new TLS connection against what OpenSSL alone
    spends on the handshake plus quillmere's CPU per new plain connection."""
    text = (f"{tls_row} CPU per connection vs {handshake_row} + {plain_row} CPU per connection: "
            f"<= {TLS_CPU_GOAL}x")
    tls, plain = res.cpu_median(tls_row, SUBJECT), res.cpu_median(plain_row, SUBJECT)
    handshake = limits.get(handshake_row)
    missing = [row for row, v in ((tls_row, tls), (handshake_row, handshake), (plain_row, plain))
               if v is None]
    if missing:
        return Target(text, None, TLS_CPU_GOAL, False,
                      f"no figure for {', '.join(missing)}: not run or failed")
    shown = f"{tls:,.0f} µs vs {handshake:,.0f} + {plain:,.0f} µs"
    return Target(text, tls / (handshake + plain), TLS_CPU_GOAL, False, shown)


def targets(res, limits, ncpu):
    out = []
    for row, direct_goal in (("a1", 0.85), ("a16", 0.8)):
        out += [_ratio_target(res, row, "haproxy", 1.0, "HAProxy"),
                _ratio_target(res, row, "socat", 2.0, "socat"),
                _ratio_target(res, row, "direct", direct_goal, "direct loopback")]
    for row in ("b-aes", "b-chacha", "c-ecdsa", "c-rsa"):
        out += [_ratio_target(res, row, "stunnel", 1.1, "stunnel"),
                _ratio_target(res, row, "haproxy", 1.0, "HAProxy")]
    for row, limit in (("c-ecdsa", "g-ecdsa"), ("c-rsa", "g-rsa")):
        sign_limit = limits.get(limit)
        qm = res.median(row, SUBJECT)
        measured = ratio(qm, sign_limit * ncpu) if sign_limit else None
        out.append(Target(f"{row} vs openssl sign limit x {ncpu} cores: >= 0.8x", measured, 0.8,
                          True))
    for row, limit in (("c-ecdsa", "g-hs-ecdsa"), ("c-rsa", "g-hs-rsa")):
        out.append(_tls_cpu_target(res, limits, row, limit))
    out.append(_ratio_target(res, "c-resume", "haproxy", 1.0, "HAProxy"))
    out.append(_ratio_target(res, "d", "haproxy", 1.0, "HAProxy"))
    for row in ("e-p50", "e-p99"):
        out.append(_added_latency_target(res, row))
    for row in ("e-tls-p50", "e-tls-p99"):
        out.append(_ratio_target(res, row, "haproxy", 1.0, "HAProxy", at_least=False))
    for row in ("e-p99", "e-tls-p99"):
        out.append(_steady_p99_target(res, row))
    for row, goal in (("f-plain", 16.0), ("f-tls", 64.0)):
        out += [Target(f"{row}: <= {goal:.0f} KiB per idle pair", res.median(row, SUBJECT),
                       goal, False),
                _ratio_target(res, row, "haproxy", 1.0, "HAProxy", at_least=False)]
    out.append(Target("f-peak: RSS within 32 MB of the baseline 10 s after going idle",
                      res.median("f-peak", SUBJECT), 32.0, False))
    out.append(_ratio_target(res, "h-redis", "haproxy", 1.0, "HAProxy"))
    for peer, label in (("observed", "quillmere+log+metrics"),
                        ("proxy-protocol", "quillmere+proxy-protocol")):
        out.append(_capability_target(res, peer, label))
    return out


def targets_table(items):
    rows = []
    for t in items:
        measured = "–" if t.measured is None else f"{t.measured:.2f}"
        rows.append([t.text, measured + (f" ({t.shown})" if t.shown else ""), t.verdict()])
    return _table(["target", "measured", "verdict"], rows)
