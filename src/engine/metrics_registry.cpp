/*
 * Keeps the counters of each tunnel by name and writes them out, with certificate expiry and
 * reload results, as metrics text. Connections feed the sets handed out by forTunnel without
 * touching the registry again, so the mutex guards only the registry's own maps, lists and reload
 * counts. configured() decides which tunnels are shown and drops the sets of the rest. render()
 * first copies every shown tunnel's totals, then writes family by family from that copy, so all
 * families of one scrape agree with each other.
 */
#include "engine/metrics_registry.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "engine/metrics_text.hpp"
#include "tls/cert_expiry.hpp"

namespace qm {
namespace {

constexpr std::string_view kPrefix = "quillmere_";

std::string named(std::string_view name) {
  return std::string(kPrefix) + std::string(name);
}

// The tunnel's certificate files with the earliest expiry among each file's
// certificates; a file named twice is shown once.
template <class Certificate>
std::vector<Certificate> certificatesOf(const Tunnel& tunnel) {
  std::vector<Certificate> out;
  auto add = [&](const std::string& file, const std::string& pem) {
    const auto notAfter = earliestNotAfter(pem);
    // A file whose text yields no expiry time is left out rather than shown with a made-up one.
    if (!notAfter) return;
    auto same = std::ranges::find(out, file, &Certificate::file);
    if (same == out.end()) {
      out.push_back({file, *notAfter});
    } else {
      // The same file may serve as a certificate and as a CA, or on both sides of the tunnel.
      // Merging keeps one sample per file name and tunnel, with the earlier time.
      same->notAfter = std::min(same->notAfter, *notAfter);
    }
  };
  for (const CertKeyPair& pair : tunnel.Listen.Certs) add(pair.CertFile, pair.CertPem);
  for (const CertItem& ca : tunnel.Listen.CADatas) add(ca.CertFile, ca.CertPem);
  // The backend side's files count only when the tunnel speaks TLS to the backend.
  if (tunnel.Connect.ConnectTLS) {
    for (const CertKeyPair& pair : tunnel.Connect.Certs) add(pair.CertFile, pair.CertPem);
    for (const CertItem& ca : tunnel.Connect.CADatas) add(ca.CertFile, ca.CertPem);
  }
  return out;
}

// One family with a sample per tunnel.
void perTunnel(Exposition& out, const std::vector<std::pair<std::string, TunnelTotals>>& tunnels,
               std::string_view name, std::string_view type, std::string_view help,
               const std::function<void(const std::string& full, const Label& tunnel,
                                        const TunnelTotals& totals)>& samples) {
  const std::string full = named(name);
  out.family(full, type, help);
  // The tunnel loop sits inside the family because the text format wants all samples of a family
  // together under its header. With no tunnels the header still appears.
  for (const auto& [tunnel, totals] : tunnels) samples(full, Label{"tunnel", tunnel}, totals);
}

void connectionFamilies(Exposition& out,
                        const std::vector<std::pair<std::string, TunnelTotals>>& tunnels) {
  perTunnel(out, tunnels, "connections_accepted_total", "counter", "Client connections accepted.",
            [&](const std::string& full, const Label& tunnel, const TunnelTotals& t) {
              out.sample(full, {tunnel}, formatValue(t.accepted));
            });
  perTunnel(out, tunnels, "connections_open", "gauge", "Client connections open now.",
            [&](const std::string& full, const Label& tunnel, const TunnelTotals& t) {
              out.sample(full, {tunnel}, formatValue(t.open));
            });
  perTunnel(out, tunnels, "connections_closed_total", "counter",
            "Connections ended, by who ended them and why (combinations seen so far).",
            [&](const std::string& full, const Label& tunnel, const TunnelTotals& t) {
              for (size_t by = 0; by < kEndedByCount; ++by) {
                for (size_t reason = 0; reason < kEndReasonCount; ++reason) {
                  const uint64_t n = t.closed[by][reason];
                  // There are 4 * 6 = 24 combinations per tunnel, so those still at zero are
                  // skipped. A series therefore first appears with its first connection, unlike
                  // the failure families below, which show their zeros.
                  if (n == 0) continue;
                  out.sample(full,
                             {tunnel,
                              {"ended_by", wordOf(static_cast<EndedBy>(by))},
                              {"reason", wordOf(static_cast<EndReason>(reason))}},
                             formatValue(n));
                }
              }
            });
  perTunnel(out, tunnels, "handshake_failures_total", "counter",
            "Failed TLS handshakes of clients, by reason.",
            [&](const std::string& full, const Label& tunnel, const TunnelTotals& t) {
              for (size_t i = 0; i < kHandshakeFailureCount; ++i) {
                out.sample(full, {tunnel, {"reason", wordOf(static_cast<HandshakeFailure>(i))}},
                           formatValue(t.handshakeFailures[i]));
              }
            });
  perTunnel(out, tunnels, "dial_failures_total", "counter",
            "Backend connections that could not be made, by reason.",
            [&](const std::string& full, const Label& tunnel, const TunnelTotals& t) {
              for (size_t i = 0; i < kDialFailureCount; ++i) {
                // The index casts straight back to the class it was counted under, so the
                // enumerators must stay numbered from 0 without gaps.
                out.sample(full, {tunnel, {"reason", wordOf(static_cast<DialFailure>(i))}},
                           formatValue(t.dialFailures[i]));
              }
            });
  perTunnel(
      out, tunnels, "bytes_total", "counter", "Bytes relayed by ended connections, by direction.",
      [&](const std::string& full, const Label& tunnel, const TunnelTotals& t) {
        // Connections still open add nothing here, since their bytes are counted when they end.
        out.sample(full, {tunnel, {"direction", "client_to_backend"}}, formatValue(t.bytesUp));
        out.sample(full, {tunnel, {"direction", "backend_to_client"}}, formatValue(t.bytesDown));
      });
}

void histogramFamilies(Exposition& out,
                       const std::vector<std::pair<std::string, TunnelTotals>>& tunnels) {
  // `sums` is a pointer to member, so one loop can pick a different histogram out of the same
  // totals for each family.
  struct Family {
    std::string_view name;
    std::string_view help;
    std::span<const double> bounds;
    HistogramSums TunnelTotals::*sums;
  };
  for (const Family& f : {
           Family{"handshake_seconds", "Time from accept to the end of the client's TLS handshake.",
                  kLatencyBounds, &TunnelTotals::handshake},
           Family{"dial_seconds", "Time to connect to the backend.", kLatencyBounds,
                  &TunnelTotals::dial},
           Family{"connection_duration_seconds", "Time from accept to the connection's end.",
                  kDurationBounds, &TunnelTotals::duration},
       }) {
    perTunnel(out, tunnels, f.name, "histogram", f.help,
              [&](const std::string& full, const Label& tunnel, const TunnelTotals& t) {
                // The counts are per bucket, not cumulative, and have one entry more than
                // `bounds`: 14 for the 13 latency bounds.
                const HistogramSums& h = t.*f.sums;
                const Label labels[] = {tunnel};
                out.histogram(full, labels, f.bounds, h.counts, h.sum);
              });
  }
}

}  // namespace

MetricsRegistry::MetricsRegistry(size_t workers, BuildInfo build)
    : workers_(workers), build_(std::move(build)) {}

// The caller must hold mutex_. A missing name is inserted as a null pointer and filled at once, so
// no null entry stays behind unless the allocation throws.
std::shared_ptr<TunnelCounters> MetricsRegistry::countersOf(const std::string& name) {
  auto& counters = counters_[name];
  if (!counters) counters = std::make_shared<TunnelCounters>(workers_);
  return counters;
}

// May be called before configured() lists the tunnel: the set made here is found again by name. If
// the next configuration lacks that name, the set is dropped from the map and a later call makes a
// fresh one starting at zero.
std::shared_ptr<ConnectionEvents> MetricsRegistry::forTunnel(const Tunnel& tunnel) {
  const std::scoped_lock lock(mutex_);
  return countersOf(tunnel.Name());
}

void MetricsRegistry::configured(const Config& config) {
  // The names and certificates are gathered before the lock is taken, so reading certificates
  // holds up neither a scrape nor forTunnel.
  std::vector<Shown> shown;
  std::set<std::string> names;
  for (const Tunnel& tunnel : config.Tunnels) {
    names.insert(tunnel.Name());
    shown.push_back({tunnel.Name(), nullptr, certificatesOf<Certificate>(tunnel)});
  }
  const std::scoped_lock lock(mutex_);
  // Erasing only releases the registry's share. A connection that still holds the pointer can go
  // on counting, but those counts are no longer shown.
  std::erase_if(counters_, [&](const auto& entry) { return !names.contains(entry.first); });
  // Filled in under the lock for every entry before the list is swapped in, so render() can use
  // `counters` without a null check.
  for (Shown& one : shown) one.counters = countersOf(one.name);
  shown_ = std::move(shown);
}

void MetricsRegistry::reloaded(bool applied, std::time_t when) {
  const std::scoped_lock lock(mutex_);
  // A refused reload leaves the time of the last applied one as it was.
  if (!applied) {
    ++reloadsRefused_;
    return;
  }
  ++reloadsApplied_;
  lastApplied_ = when;
}

size_t MetricsRegistry::tunnelCount() const {
  const std::scoped_lock lock(mutex_);
  return shown_.size();
}

std::string MetricsRegistry::render() const {
  const std::scoped_lock lock(mutex_);
  std::vector<std::pair<std::string, TunnelTotals>> tunnels;
  tunnels.reserve(shown_.size());
  // Summing under the lock does not stall the workers, whose counting never takes this mutex. It
  // only delays other registry calls.
  for (const Shown& one : shown_) tunnels.emplace_back(one.name, one.counters->totals());

  Exposition out;
  const std::string build = std::to_string(build_.build);
  out.family(named("build_info"), "gauge", "The program's version and build number.");
  out.sample(named("build_info"), {{"version", build_.version}, {"build", build}}, "1");
  connectionFamilies(out, tunnels);
  histogramFamilies(out, tunnels);

  const std::string expiry = named("certificate_not_after_timestamp_seconds");
  out.family(expiry, "gauge",
             "When the earliest certificate of each certificate file runs out, as a Unix time.");
  for (const Shown& one : shown_) {
    for (const Certificate& cert : one.certificates) {
      out.sample(expiry, {{"tunnel", one.name}, {"cert", cert.file}},
                 formatValue(static_cast<int64_t>(cert.notAfter)));
    }
  }
  out.family(named("reloads_total"), "counter", "Reloads of the configuration, by result.");
  out.sample(named("reloads_total"), {{"result", "success"}}, formatValue(reloadsApplied_));
  out.sample(named("reloads_total"), {{"result", "failure"}}, formatValue(reloadsRefused_));
  const std::string last = named("last_reload_success_timestamp_seconds");
  out.family(last, "gauge", "When the last reload was applied, as a Unix time.");
  // Until a reload has been applied the family has a header but no sample. A zero would read as a
  // reload in 1970.
  if (lastApplied_)
    out.sample(last, std::span<const Label>{}, formatValue(static_cast<int64_t>(*lastApplied_)));
  return out.text();
}

}  // namespace qm
