/*
 * Turns a tunnel's configuration into the plan its connections run under, or into the reason there
 * is none. Connect-side custom settings are checked first, then the plan is filled in, and the
 * server context is added last, only for a listener with certificates. Errors carry a message
 * format that planErrorText completes with the tunnel's name.
 */
#include "engine/tunnel_plan.hpp"

#include "config/tls_settings.hpp"
#include "console/messages.hpp"
#include "tls/client_context.hpp"
#include "tls/custom.hpp"
#include "tls/server_context.hpp"

namespace qm {

std::expected<TunnelPlan, PlanError> makePlan(const Tunnel& tunnel, const Reporter& buildReporter,
                                              const Reporter& reporter,
                                              std::shared_ptr<ConnectionEvents> events) {
  if (tunnel.Connect.ConnectTLS) {
    // No client context is built here, since dialTls makes one per dial; this check refuses bad
    // settings before the tunnel listens.
    if (Status custom = checkCustom(tunnel.Connect.Custom, false); !custom) {
      return std::unexpected(PlanError{kConnectCustomInvalid, true, custom.error()});
    }
  }
  const ConnectionLimits limits = connectionLimits(tunnel.Listen);
  TunnelPlan plan{std::make_shared<const Tunnel>(tunnel),
                  std::nullopt,
                  limits,
                  proxyModes(tunnel),
                  nullptr,
                  reporter,
                  std::move(events)};
  if (limits.maxConnections) plan.gate = std::make_shared<ConnectionGate>(*limits.maxConnections);
  // Without certificates the plan's tls stays empty, which marks a plain listener.
  if (tunnel.Listen.Certs.empty()) return plan;
  Result<TLSContext> built = buildServerContext(listenTlsSettings(tunnel), buildReporter);
  if (!built) {
    // The build's warnings come first; the custom settings, when they are why
    // it failed, make the configuration invalid.
    if (Status custom = checkCustom(tunnel.Listen.Custom, true); !custom) {
      return std::unexpected(PlanError{kListenCustomInvalid, true, custom.error()});
    }
    return std::unexpected(PlanError{kStartFailed, false, built.error()});
  }
  plan.tls = std::move(*built);
  return plan;
}

std::string planErrorText(const PlanError& error, const Tunnel& tunnel) {
  const MsgArg name(tunnel.Name());
  std::string text = formatText(error.format, {&name, 1});
  // The final full stop gives way to the cause: for a tunnel "web" and error "no key",
  // kStartFailed becomes "Failed to start tunnel: web: no key".
  if (text.ends_with('.')) text.pop_back();
  return text + ": " + error.error.text;
}

}  // namespace qm
