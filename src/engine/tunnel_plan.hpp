#pragma once
// A tunnel's plan: everything its accept loops need, made once and never
// changed. A reload makes new plans and swaps them in; every connection keeps
// the plan it was accepted under (its record, its TLS context) to its end.

#include <memory>
#include <optional>
#include <string_view>

#include "config/records.hpp"
#include "console/error.hpp"
#include "console/reporter.hpp"
#include "engine/connection_gate.hpp"
#include "engine/connection_record.hpp"
#include "engine/limits.hpp"
#include "engine/proxy_modes.hpp"
#include "tls/context.hpp"

namespace qm {

struct TunnelPlan {
  std::shared_ptr<const Tunnel> tunnel;
  std::optional<TLSContext> tls;  // on a TLS listener
  ConnectionLimits limits;
  ProxyModes proxy;
  // The count of the tunnel's connections across all workers; only with a
  // connection limit.
  std::shared_ptr<ConnectionGate> gate;
  Reporter reporter;  // for the connections' warnings
  // Where the connections' events go; null: no connection log and no
  // counters, and no record is kept.
  std::shared_ptr<ConnectionEvents> events;
};

// Why a plan could not be made: the message (with the tunnel's name as its
// one argument) and the error under it. Custom settings that are refused make
// the configuration invalid (a start ends with code 2); any other failure
// keeps only this tunnel from starting.
struct PlanError {
  std::string_view format;
  bool invalidSettings = false;
  Error error;
};

// The message of a tunnel that could not start.
inline constexpr std::string_view kStartFailed = "Failed to start tunnel: %s.";

// Checks the connect side's custom settings and builds the listen side's TLS
// context, with the build's warnings going to `buildReporter`; connections
// report to `reporter` and their events go to `events`.
std::expected<TunnelPlan, PlanError> makePlan(const Tunnel& tunnel, const Reporter& buildReporter,
                                              const Reporter& reporter,
                                              std::shared_ptr<ConnectionEvents> events = nullptr);

// The reason a reload gives for a plan that could not be made.
std::string planErrorText(const PlanError& error, const Tunnel& tunnel);

}  // namespace qm
