#pragma once
// The time and count limits of a tunnel's connections, read once from its
// record.

#include <chrono>
#include <optional>

#include "config/records.hpp"
#include "engine/watchdog.hpp"

namespace qm {

struct ConnectionLimits {
  // The client's TLS handshake on a TLS listener; nullopt: none.
  std::optional<std::chrono::seconds> handshake;
  WatchLimits watch;
  // Connections of the tunnel at once; nullopt: any number.
  std::optional<int> maxConnections;
};

inline ConnectionLimits connectionLimits(const TCPListen& listen) {
  return {listen.handshakeTimeout(),
          {listen.idleTimeout(), listen.closeTimeout()},
          listen.maxConnections()};
}

}  // namespace qm
