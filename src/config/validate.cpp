/*
 * Checks the number and word settings of a decoded configuration and stops at the first bad one.
 * Top-level settings come first, then each tunnel in order, its listen side before its connect
 * side. The callers hand down a path prefix to which the check functions append the key, so the
 * message names the exact setting.
 */
#include "config/validate.hpp"

#include <sys/un.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "config/json_read.hpp"

namespace qm {
namespace {

constexpr int32_t kMaxSeconds = INT32_MAX;
// The kernel's limit for the silence before the first keep-alive probe.
constexpr int32_t kMaxKeepalive = 32767;
constexpr int32_t kMaxCount = INT32_MAX;

// The lower bound is not stored, as check uses 0 for every range.
struct Range {
  std::string_view key;
  int32_t max;
};

Status check(const std::optional<int32_t>& value, const std::string& place, Range range) {
  // Zero passes, since it stands for "none" or "off" in these settings. With a maximum of
  // INT32_MAX only negative numbers can fail, while a keepalive of 40000 fails against 32767.
  if (!value || (*value >= 0 && *value <= range.max)) return {};
  return fail("invalid value at " + place + std::string(range.key) + ": found the number " +
              std::to_string(*value) + ", expected an integer from 0 to " +
              std::to_string(range.max));
}

// A text setting that takes one of a few words, as written (no case folding).
struct Words {
  std::string_view key;
  // The list does not own its words, so a Words value is meant for the call it is written in, not
  // for keeping.
  std::initializer_list<std::string_view> words;
  std::string_view expected;
};

// These texts are separate from the word lists passed in checkListen and checkConnect; a new word
// has to be added in both places.
constexpr std::string_view kProxyListenExpected = R"("v1", "v2" or "any")";
constexpr std::string_view kProxyConnectExpected = R"("v1" or "v2")";

Status check(const std::optional<std::string>& value, const std::string& place, Words words) {
  // The comparison is exact, so "V1" is refused, and so is a key that is set to an empty string.
  if (!value || std::ranges::find(words.words, *value) != words.words.end()) return {};
  return fail("invalid value at " + place + std::string(words.key) + ": found " +
              describeString(*value) + ", expected " + std::string(words.expected));
}

// A local socket's path: from the root (the daemon's working directory is no
// place to resolve it against), and short enough for a Unix socket address.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

Status checkSocketPath(const std::optional<std::string>& value, std::string_view key) {
  // An empty path fails for lack of the leading slash. A NUL byte inside is refused because it
  // would end the path early in the socket address, and the length limit leaves one byte for the
  // terminating NUL.
  if (!value || (value->starts_with('/') && value->size() <= kMaxSocketPath &&
                 value->find('\0') == std::string::npos)) {
    return {};
  }
  return fail("invalid value at " + std::string(key) + ": found " + describeString(*value) +
              ", expected the absolute path of a Unix socket, at most " +
              std::to_string(kMaxSocketPath) + " bytes long");
}

Status checkListen(const TCPListen& l, const std::string& place) {
  // The pairs hold pointers to the members, so the optionals are not copied. Their order decides
  // which of several bad values is reported.
  for (const auto& [value, range] : {
           std::pair{&l.HandshakeTimeout, Range{"handshake-timeout", kMaxSeconds}},
           std::pair{&l.CloseTimeout, Range{"close-timeout", kMaxSeconds}},
           std::pair{&l.Keepalive, Range{"keepalive", kMaxKeepalive}},
           std::pair{&l.IdleTimeout, Range{"idle-timeout", kMaxSeconds}},
           std::pair{&l.MaxConnections, Range{"max-connections", kMaxCount}},
       }) {
    if (Status st = check(*value, place, range); !st) return st;
  }
  return check(l.ProxyProtocol, place,
               {"proxy-protocol", {"v1", "v2", "any"}, kProxyListenExpected});
}

Status checkConnect(const TCPConnect& c, const std::string& place) {
  if (Status st = check(c.Keepalive, place, {"keepalive", kMaxKeepalive}); !st) return st;
  // "any" is accepted on the listen side only: a receiver can take either version, but a sender
  // has to write a definite one.
  return check(c.ProxyProtocol, place, {"proxy-protocol", {"v1", "v2"}, kProxyConnectExpected});
}

// The metrics endpoint must be reachable on a port a scraper can be told.
Status checkMetrics(const std::optional<MetricsListen>& metrics) {
  constexpr int32_t kMaxPort = 65535;
  // An absent section passes, but one whose port is still the default 0 fails.
  if (!metrics || (metrics->Port >= 1 && metrics->Port <= kMaxPort)) return {};
  return fail("invalid value at metrics.port: found the number " + std::to_string(metrics->Port) +
              ", expected an integer from 1 to " + std::to_string(kMaxPort));
}

}  // namespace

Status validateConfig(const Config& config) {
  if (Status st = check(config.StopTimeout, "", {"stop-timeout", kMaxSeconds}); !st) return st;
  if (Status st = checkSocketPath(config.Syslog, "syslog"); !st) return st;
  if (Status st = checkMetrics(config.Metrics); !st) return st;
  for (size_t i = 0; i < config.Tunnels.size(); ++i) {
    const Tunnel& t = config.Tunnels[i];
    // The index counts from zero, so a bad keepalive in the second tunnel is reported at
    // tunnels[1].listen.keepalive.
    const std::string place = "tunnels[" + std::to_string(i) + "].";
    if (Status st = checkListen(t.Listen, place + "listen."); !st) return st;
    if (Status st = checkConnect(t.Connect, place + "connect."); !st) return st;
  }
  return {};
}

}  // namespace qm
