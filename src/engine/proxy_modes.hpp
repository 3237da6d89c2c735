#pragma once
// How a tunnel's connections use the PROXY protocol, read once from its
// record.

#include <optional>

#include "config/records.hpp"
#include "proxy/header.hpp"
#include "proxy/parse.hpp"

namespace qm {

struct ProxyModes {
  // The header every client connection must start with; nullopt: none.
  std::optional<proxy::Accept> receive;
  // The header written to the backend before anything else; nullopt: none.
  std::optional<proxy::Version> send;
};

// validateConfig lets only "v1", "v2" and "any" (listen side) through.
inline ProxyModes proxyModes(const Tunnel& tunnel) {
  ProxyModes modes;
  if (const auto& listen = tunnel.Listen.ProxyProtocol) {
    modes.receive = *listen == "v1"   ? proxy::Accept::V1
                    : *listen == "v2" ? proxy::Accept::V2
                                      : proxy::Accept::Any;
  }
  if (const auto& connect = tunnel.Connect.ProxyProtocol) {
    modes.send = *connect == "v1" ? proxy::Version::V1 : proxy::Version::V2;
  }
  return modes;
}

}  // namespace qm
