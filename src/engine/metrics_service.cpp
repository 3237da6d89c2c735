#include "engine/metrics_service.hpp"

#include <chrono>

#include "engine/listener.hpp"
#include "engine/metrics_text.hpp"

namespace qm {

MetricsService::MetricsService(const Config& config, size_t workers, BuildInfo build,
                               Runtime& runtime)
    : runtime_(runtime), registry_(workers, std::move(build)) {
  registry_.configured(config);
  runtime_.events().add([this](const Tunnel& tunnel) { return registry_.forTunnel(tunnel); });
}

Status MetricsService::start(const MetricsListen& where) {
  auto bound = listenHere(joinHostPort(where.Addr, where.Port));
  if (!bound) return std::unexpected(bound.error());
  HttpRoutes routes;
  routes["/metrics"] = [this] {
    return HttpAnswer{200, std::string(kExpositionType), registry_.render()};
  };
  routes["/ready"] = [this] { return ready(); };
  server_ = std::make_unique<MetricsServer>(std::move(bound->fd), std::move(routes));
  return {};
}

void MetricsService::reloaded(const Config* applied) {
  if (applied != nullptr) registry_.configured(*applied);
  // Not std::time: that reads the kernel's coarse clock, whose second lags the wall clock's by up
  // to a tick, so a reload just after a second turned would be dated a second early.
  registry_.reloaded(applied != nullptr,
                     std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

HttpAnswer MetricsService::ready() const {
  const size_t configured = registry_.tunnelCount();
  const auto listening = static_cast<size_t>(runtime_.listening());
  const std::string counts =
      std::to_string(listening) + " of " + std::to_string(configured) + " tunnels listening\n";
  if (listening >= configured)
    return HttpAnswer{200, "text/plain; charset=utf-8", "ready: " + counts};
  return HttpAnswer{503, "text/plain; charset=utf-8", "not ready: " + counts};
}

}  // namespace qm
