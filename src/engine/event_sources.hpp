#pragma once
// The consumers of connection events the daemon runs with (the connection
// log, the counters). Each gives a sink per tunnel; a tunnel's plan gets one
// sink that passes every event to all of them, or none when there is no
// consumer, so that its connections keep no record.

#include <functional>
#include <memory>
#include <vector>

#include "config/records.hpp"
#include "engine/connection_record.hpp"

namespace qm {

// The sink of one consumer for `tunnel`'s connections; null: none.
using TunnelEventsSource = std::function<std::shared_ptr<ConnectionEvents>(const Tunnel& tunnel)>;

class EventSources {
 public:
  // Called before the tunnels start.
  void add(TunnelEventsSource source) { sources_.push_back(std::move(source)); }

  // The sink for a plan of `tunnel`: null when no consumer has one.
  std::shared_ptr<ConnectionEvents> forTunnel(const Tunnel& tunnel) const;

 private:
  std::vector<TunnelEventsSource> sources_;
};

}  // namespace qm
