/*
 * Reads and writes lists of type-length-value fields. The same reader and writer serve the
 * header's own fields and the list nested in the SSL value. Values are copied into strings, so the
 * results do not depend on the input bytes staying alive.
 */
#include "proxy/tlv.hpp"

#include <algorithm>

#include "proxy/bytes.hpp"

namespace qm::proxy {
namespace {

constexpr std::size_t kTlvHead = 3;      // type, two bytes of length
constexpr std::size_t kSslHead = 1 + 4;  // client byte, verify word
constexpr std::size_t kMaxValue = 0xFFFF;

}  // namespace

std::optional<std::vector<Tlv>> readTlvs(std::string_view bytes) {
  std::vector<Tlv> tlvs;
  // Each turn removes at least three bytes, so the loop ends; empty input gives an empty list, not
  // an error.
  while (!bytes.empty()) {
    if (bytes.size() < kTlvHead) return std::nullopt;
    const std::size_t length = readU16(bytes, 1);
    // The check above keeps this subtraction from wrapping below zero.
    if (bytes.size() - kTlvHead < length) return std::nullopt;
    tlvs.push_back(Tlv{byteAt(bytes, 0), std::string(bytes.substr(kTlvHead, length))});
    bytes.remove_prefix(kTlvHead + length);
  }
  return tlvs;
}

void appendTextTlv(std::string& out, std::uint8_t type, std::string_view value) {
  if (!value.empty() && value.size() <= kMaxTextField) appendTlv(out, type, value);
}

void appendTlv(std::string& out, std::uint8_t type, std::string_view value) {
  // Cutting here keeps the written length equal to the bytes appended; 65536 would otherwise be
  // written as 0.
  value = value.substr(0, std::min(value.size(), kMaxValue));
  out.push_back(static_cast<char>(type));
  appendU16(out, static_cast<std::uint16_t>(value.size()));
  out.append(value);
}

std::optional<SslInfo> decodeSsl(std::string_view value) {
  if (value.size() < kSslHead) return std::nullopt;
  SslInfo ssl;
  ssl.client = byteAt(value, 0);
  ssl.verify = readU32(value, 1);
  const auto subs = readTlvs(value.substr(kSslHead));
  if (!subs) return std::nullopt;
  for (const Tlv& sub : *subs) {
    // When a sub-field repeats, the last one wins, unlike Header::tlv, which returns the first.
    if (sub.type == kSubtypeSslVersion) ssl.version = sub.value;
    if (sub.type == kSubtypeSslCipher) ssl.cipher = sub.value;
    if (sub.type == kSubtypeSslCn) ssl.commonName = sub.value;
  }
  return ssl;
}

std::string encodeSsl(const SslInfo& ssl) {
  std::string out;
  out.push_back(static_cast<char>(ssl.client));
  // The client byte and verify word are written even when every text is empty, giving the five
  // bytes decodeSsl requires.
  appendU32(out, ssl.verify);
  appendTextTlv(out, kSubtypeSslVersion, ssl.version);
  appendTextTlv(out, kSubtypeSslCipher, ssl.cipher);
  appendTextTlv(out, kSubtypeSslCn, ssl.commonName);
  return out;
}

}  // namespace qm::proxy
