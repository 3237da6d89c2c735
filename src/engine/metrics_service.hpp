#pragma once
// The metrics endpoint of the process that carries the tunnels: counters fed
// by every tunnel plan's connections, and, once the tunnels started, GET
// /metrics (the counters as a text exposition) and GET /ready (200 while
// every configured tunnel listens, else 503).

#include <memory>

#include "config/records.hpp"
#include "console/error.hpp"
#include "engine/build_info.hpp"
#include "engine/metrics_registry.hpp"
#include "engine/metrics_server.hpp"
#include "engine/runtime.hpp"

namespace qm {

class MetricsService {
 public:
  // Made before the runtime starts: the plans it makes from then on count
  // into this service.
  MetricsService(const Config& config, size_t workers, BuildInfo build, Runtime& runtime);

  // Listens on `where` and serves; the error names the address.
  Status start(const MetricsListen& where);

  // After a reload: `applied` is the configuration now running, or null when
  // the reload was refused.
  void reloaded(const Config* applied);

  const MetricsRegistry& registry() const { return registry_; }

 private:
  HttpAnswer ready() const;

  Runtime& runtime_;
  MetricsRegistry registry_;
  std::unique_ptr<MetricsServer> server_;
};

// The message of a metrics endpoint that could not start (its address is the
// argument).
inline constexpr std::string_view kMetricsStartFailed =
    "Failed to start the metrics endpoint on %s.";

}  // namespace qm
