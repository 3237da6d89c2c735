#pragma once
// Everything /metrics shows: each configured tunnel's connection counters and
// certificate expiry times, the reloads, and the build. A tunnel's counters
// are known by its display name, so a reload that keeps the name keeps them.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "engine/build_info.hpp"
#include "engine/metrics_counters.hpp"

namespace qm {

class MetricsRegistry {
 public:
  MetricsRegistry(size_t workers, BuildInfo build);

  // The counters of `tunnel`, made on first use: the sink of its plans.
  std::shared_ptr<ConnectionEvents> forTunnel(const Tunnel& tunnel);

  // The tunnels to show, in their order, and their certificates: at start
  // and after every reload that applied. Counters of tunnels no longer
  // configured are forgotten (connections still open keep theirs).
  void configured(const Config& config);

  // A reload's outcome, at `when`.
  void reloaded(bool applied, std::time_t when);

  // The configured tunnels' count.
  size_t tunnelCount() const;

  // The text exposition of everything above.
  std::string render() const;

 private:
  struct Certificate {
    std::string file;
    std::time_t notAfter;
  };
  struct Shown {
    std::string name;
    std::shared_ptr<TunnelCounters> counters;
    std::vector<Certificate> certificates;
  };

  std::shared_ptr<TunnelCounters> countersOf(const std::string& name);

  const size_t workers_;
  const BuildInfo build_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TunnelCounters>> counters_;
  std::vector<Shown> shown_;
  uint64_t reloadsApplied_ = 0;
  uint64_t reloadsRefused_ = 0;
  std::optional<std::time_t> lastApplied_;
};

}  // namespace qm
