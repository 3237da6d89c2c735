#pragma once
// Addresses and ports as version 1 lines write them.

#include <optional>
#include <string>
#include <string_view>

#include "proxy/header.hpp"

namespace qm::proxy {

// Four decimal numbers 0..255 separated by dots, without leading zeros.
std::optional<Endpoint> parseIpv4(std::string_view text);

// An IPv6 address as inet_pton reads it (hexadecimal groups, one "::", an
// IPv4 tail).
std::optional<Endpoint> parseIpv6(std::string_view text);

// A decimal number 0..65535 without leading zeros.
std::optional<std::uint16_t> parsePort(std::string_view text);

// The address in its usual text form (no port).
std::string addressText(const Endpoint& endpoint);

}  // namespace qm::proxy
