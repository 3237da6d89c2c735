/*
 * Builds version 1 and version 2 headers for a relayed connection. Both encoders first bring the
 * endpoints into one family, because a header names a single family for the two addresses, and
 * both take Unspec as the sign to write none. Version 2 adds the TLS fields even then, and builds
 * everything after the fixed part first because its length goes in front.
 */
#include "proxy/encode.hpp"

#include <algorithm>

#include "proxy/address_text.hpp"
#include "proxy/bytes.hpp"
#include "proxy/parse_versions.hpp"
#include "proxy/tlv.hpp"

namespace qm::proxy {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isIp(const Endpoint& ep) {
  return ep.family == Family::Inet || ep.family == Family::Inet6;
}

bool isMapped(const Endpoint& ep) {
  return ep.family == Family::Inet6 &&
         std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ep.address.begin());
}

Endpoint unmapped(const Endpoint& ep) {
  Endpoint out{.family = Family::Inet, .port = ep.port};
  std::copy_n(ep.address.begin() + 12, 4, out.address.begin());
  return out;
}

Endpoint mapped(const Endpoint& ep) {
  Endpoint out{.family = Family::Inet6, .port = ep.port};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.address.begin());
  std::copy_n(ep.address.begin(), 4, out.address.begin() + 12);
  return out;
}

// The pair in one family, as encodeV1/encodeV2 promise; Unspec when either
// is not an IP address.
std::pair<Endpoint, Endpoint> sameFamily(Endpoint source, Endpoint destination) {
  // One endpoint that is not IP drops both, since half a pair cannot be written.
  if (!isIp(source) || !isIp(destination)) return {Endpoint{}, Endpoint{}};
  // Unmapping goes first so that a mapped and a plain IPv4 address meet as IPv4. If the other side
  // is real IPv6, the families now differ and the step below maps the address again without loss.
  if (isMapped(source)) source = unmapped(source);
  if (isMapped(destination)) destination = unmapped(destination);
  if (source.family != destination.family) {
    if (source.family == Family::Inet) source = mapped(source);
    if (destination.family == Family::Inet) destination = mapped(destination);
  }
  return {source, destination};
}

std::string tlvBytes(const TlsFields& fields) {
  std::string out;
  appendTextTlv(out, kTypeAlpn, fields.alpn);
  appendTextTlv(out, kTypeAuthority, fields.authority);
  if (fields.ssl) appendTlv(out, kTypeSsl, encodeSsl(*fields.ssl));
  return out;
}

}  // namespace

std::string encodeV1(const Endpoint& source, const Endpoint& destination) {
  const auto [src, dst] = sameFamily(source, destination);
  if (src.family == Family::Unspec) return "PROXY UNKNOWN\r\n";
  std::string line(kV1Prefix);
  line += src.family == Family::Inet ? "TCP4 " : "TCP6 ";
  line += addressText(src) + ' ' + addressText(dst) + ' ';
  line += std::to_string(src.port) + ' ' + std::to_string(dst.port) + "\r\n";
  return line;
}

std::string encodeV2(const Endpoint& source, const Endpoint& destination, const TlsFields& fields) {
  const auto [src, dst] = sameFamily(source, destination);
  std::string block;
  std::uint8_t familyByte = 0x00;
  if (src.family != Family::Unspec) {
    const std::size_t size = src.family == Family::Inet ? 4 : 16;
    // The high four bits are the family and the low four the transport: 0x11 is TCP over IPv4,
    // 0x21 TCP over IPv6.
    familyByte = src.family == Family::Inet ? 0x11 : 0x21;
    block.append(reinterpret_cast<const char*>(src.address.data()), size);
    block.append(reinterpret_cast<const char*>(dst.address.data()), size);
    appendU16(block, src.port);
    appendU16(block, dst.port);
  }
  block += tlvBytes(fields);
  std::string out(kV2Signature);
  out.push_back(static_cast<char>(0x21));  // version 2, PROXY
  out.push_back(static_cast<char>(familyByte));
  // The length leaves out the 16 fixed bytes, so IPv4 without fields gives 4 + 4 + 2 + 2 = 12. The
  // cast loses nothing: with five texts of at most 255 bytes, the block stays below 1400.
  appendU16(out, static_cast<std::uint16_t>(block.size()));
  return out + block;
}

}  // namespace qm::proxy
