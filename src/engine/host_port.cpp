/*
 * Cuts an address text into host and port without resolving anything; each refusal quotes the
 * whole text and a reason. Brackets decide where the host ends, and the last colon does when there
 * are none.
 */
#include "engine/host_port.hpp"

namespace qm {
namespace {

Error addressError(std::string_view text, std::string_view reason) {
  return Error{"address " + std::string(text) + ": " + std::string(reason)};
}

bool hasBracket(std::string_view s) {
  return s.find_first_of("[]") != std::string_view::npos;
}

// Decimal digits only, at most 65535.
bool parsePort(std::string_view digits, uint16_t& port) {
  if (digits.empty()) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 before the check and cannot
    // overflow, however long the text is.
    if (value > 65535) return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(addressError(text, "missing ']'"));
    if (close + 1 == text.size()) return std::unexpected(addressError(text, "missing port"));
    if (text[close + 1] != ':')
      return std::unexpected(addressError(text, "unexpected text after ']'"));
    // For "[::1]:443" close is 4, so the host is the 3 characters from 1 and the port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(addressError(text, "missing port"));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // "::1:80" splits at its last colon into "::1" and "80"; the colon left in the host shows that
    // brackets are needed.
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(addressError(text, "too many colons"));
    }
  }
  if (hasBracket(host)) return std::unexpected(addressError(text, "unexpected bracket in host"));
  HostPort out{std::string(host), 0};
  if (!parsePort(port, out.port)) {
    return std::unexpected(addressError(text, "invalid port \"" + std::string(port) + "\""));
  }
  return out;
}

}  // namespace qm
