/*
 * Turns address and port text into Endpoint values and back. IPv4 parts and ports share one strict
 * decimal reader, while IPv6 goes through inet_pton and printing through inet_ntop. The address
 * parsers leave the port at zero, so the caller sets it afterwards.
 */
#include "proxy/address_text.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qm::proxy {
namespace {

// A decimal number of at most `maxDigits` digits without leading zeros.
std::optional<unsigned> parseDecimal(std::string_view text, std::size_t maxDigits) {
  // The length cap also rules out overflow: callers pass 3 or 5, so the value stays at or below
  // 99999.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<Endpoint> parseIpv4(std::string_view text) {
  Endpoint ep{.family = Family::Inet};
  for (std::size_t i = 0; i < 4; ++i) {
    // The fourth part runs to the end of the text, so a surplus dot ends up inside it and fails as
    // a non-digit: "1.2.3.4.5" leaves "4.5".
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto part = parseDecimal(text.substr(0, dot), 3);
    if (!part || *part > 255) return std::nullopt;
    ep.address[i] = static_cast<std::uint8_t>(*part);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return ep;
}

std::optional<Endpoint> parseIpv6(std::string_view text) {
  char buf[INET6_ADDRSTRLEN];
  // inet_pton wants a terminated string, which a view does not promise, so one byte of the buffer
  // is kept for the NUL.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Endpoint ep{.family = Family::Inet6};
  if (inet_pton(AF_INET6, buf, ep.address.data()) != 1) return std::nullopt;
  return ep;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  const auto value = parseDecimal(text, 5);
  // Five digits reach 99999, so the range is checked before the cast, which would turn 65536 into
  // 0.
  if (!value || *value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::string addressText(const Endpoint& endpoint) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int af = endpoint.family == Family::Inet ? AF_INET : AF_INET6;
  if (inet_ntop(af, endpoint.address.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace qm::proxy
