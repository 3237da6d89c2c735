// Version 1: one line of text, "PROXY TCP4|TCP6 <src> <dst> <sport> <dport>"
// or "PROXY UNKNOWN[ anything]", ended by CRLF, at most 107 bytes.

#include <algorithm>
#include <optional>
#include <vector>

#include "proxy/address_text.hpp"
#include "proxy/parse_versions.hpp"

namespace qm::proxy {
namespace {

std::vector<std::string_view> splitSpaces(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ')) {
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// The line's length with its CRLF, zero while the CRLF has not arrived, or a
// reason to refuse it.
std::variant<std::size_t, Bad> lineLength(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), kMaxV1Length));
  const std::size_t end = window.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    if (window.size() == kMaxV1Length) return Bad{"no CRLF within 107 bytes"};
    return std::size_t{0};
  }
  if (window[end] == '\n') return Bad{"line ended by LF without CR"};
  if (end + 2 > kMaxV1Length) return Bad{"no CRLF within 107 bytes"};
  if (end + 1 == bytes.size()) return std::size_t{0};
  if (bytes[end + 1] != '\n') return Bad{"CR not followed by LF"};
  return end + 2;
}

ParseResult parseLine(std::string_view line, std::size_t length) {
  Header header;
  header.version = Version::V1;
  header.length = length;
  const std::vector<std::string_view> parts = splitSpaces(line.substr(kV1Prefix.size()));
  if (parts[0] == "UNKNOWN") return header;  // the rest of the line is ignored
  const bool v4 = parts[0] == "TCP4";
  if (!v4 && parts[0] != "TCP6") return Bad{"unknown protocol family"};
  if (parts.size() != 5) return Bad{"wrong number of fields"};
  const auto parseAddress = v4 ? parseIpv4 : parseIpv6;
  const std::optional<Endpoint> source = parseAddress(parts[1]);
  const std::optional<Endpoint> destination = parseAddress(parts[2]);
  if (!source || !destination) return Bad{"bad address"};
  const std::optional<std::uint16_t> sourcePort = parsePort(parts[3]);
  const std::optional<std::uint16_t> destinationPort = parsePort(parts[4]);
  if (!sourcePort || !destinationPort) return Bad{"bad port"};
  header.family = v4 ? Family::Inet : Family::Inet6;
  header.transport = Transport::Stream;
  header.source = *source;
  header.source.port = *sourcePort;
  header.destination = *destination;
  header.destination.port = *destinationPort;
  return header;
}

}  // namespace

ParseResult parseV1(std::string_view bytes) {
  const std::size_t seen = std::min(bytes.size(), kV1Prefix.size());
  if (bytes.substr(0, seen) != kV1Prefix.substr(0, seen)) return Bad{"not a PROXY protocol header"};
  const auto length = lineLength(bytes);
  if (const Bad* bad = std::get_if<Bad>(&length)) return *bad;
  const std::size_t lineEnd = std::get<std::size_t>(length);
  if (lineEnd == 0) {
    // At least a CRLF is still to come (or its LF, when the CR ends the bytes).
    const std::size_t more = bytes.back() == '\r' ? 1 : 2;
    return NeedMore{std::max(kV1MinLength, bytes.size() + more)};
  }
  return parseLine(bytes.substr(0, lineEnd - 2), lineEnd);
}

}  // namespace qm::proxy
