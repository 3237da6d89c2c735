#pragma once
// Splitting an address text such as "127.0.0.1:80", "[::1]:443" or ":8080"
// back into its host and port, strictly.

#include <cstdint>
#include <string>
#include <string_view>

#include "console/error.hpp"

namespace qm {

struct HostPort {
  std::string host;  // without brackets; empty for "every local address"
  uint16_t port = 0;
};

// Takes the forms joinHostPort builds: "host:port", or "[host]:port" for a
// host with a colon. A port outside 0-65535, a host with a colon outside
// brackets, or brackets anywhere but around the whole host is an error.
Result<HostPort> splitHostPort(std::string_view text);

}  // namespace qm
