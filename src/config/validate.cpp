#include "config/validate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {
namespace {

constexpr int32_t kMaxSeconds = INT32_MAX;
// The kernel's limit for the silence before the first keep-alive probe.
constexpr int32_t kMaxKeepalive = 32767;
constexpr int32_t kMaxCount = INT32_MAX;

struct Range {
  std::string_view key;
  int32_t max;
};

Status check(const std::optional<int32_t>& value, const std::string& place, Range range) {
  if (!value || (*value >= 0 && *value <= range.max)) return {};
  return fail("invalid value at " + place + std::string(range.key) + ": found the number " +
              std::to_string(*value) + ", expected an integer from 0 to " +
              std::to_string(range.max));
}

Status checkListen(const TCPListen& l, const std::string& place) {
  for (const auto& [value, range] : {
           std::pair{&l.HandshakeTimeout, Range{"handshake-timeout", kMaxSeconds}},
           std::pair{&l.CloseTimeout, Range{"close-timeout", kMaxSeconds}},
           std::pair{&l.Keepalive, Range{"keepalive", kMaxKeepalive}},
           std::pair{&l.IdleTimeout, Range{"idle-timeout", kMaxSeconds}},
           std::pair{&l.MaxConnections, Range{"max-connections", kMaxCount}},
       }) {
    if (Status st = check(*value, place, range); !st) return st;
  }
  return {};
}

}  // namespace

Status validateConfig(const Config& config) {
  if (Status st = check(config.StopTimeout, "", {"stop-timeout", kMaxSeconds}); !st) return st;
  for (size_t i = 0; i < config.Tunnels.size(); ++i) {
    const Tunnel& t = config.Tunnels[i];
    const std::string place = "tunnels[" + std::to_string(i) + "].";
    if (Status st = checkListen(t.Listen, place + "listen."); !st) return st;
    if (Status st = check(t.Connect.Keepalive, place + "connect.", {"keepalive", kMaxKeepalive});
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace qm
