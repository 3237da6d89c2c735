// Version 2: a 12-byte signature, version and command, family and transport,
// the length of the rest, the addresses, then type-length-value fields.

#include <algorithm>
#include <optional>

#include "proxy/bytes.hpp"
#include "proxy/crc32c.hpp"
#include "proxy/parse_versions.hpp"
#include "proxy/tlv.hpp"

namespace qm::proxy {
namespace {

// Offsets into the 16 fixed bytes; the length takes the last two, 14 and 15.
constexpr std::size_t kVersionCommandAt = 12;
constexpr std::size_t kFamilyAt = 13;
constexpr std::size_t kLengthAt = 14;

struct AddressLayout {
  Family family;
  Transport transport;
  std::size_t length;  // of the address block
};

// The combinations of family and transport the protocol defines.
std::optional<AddressLayout> layoutOf(std::uint8_t familyByte) {
  switch (familyByte) {
    case 0x00:
      // With no address block, everything after the fixed part is read as fields.
      return AddressLayout{Family::Unspec, Transport::Unspec, 0};
    case 0x11:
      // Two addresses and two ports: 2 * 4 + 2 * 2 = 12 here, and 2 * 16 + 2 * 2 = 36 for IPv6.
      return AddressLayout{Family::Inet, Transport::Stream, 12};
    case 0x12:
      return AddressLayout{Family::Inet, Transport::Dgram, 12};
    case 0x21:
      return AddressLayout{Family::Inet6, Transport::Stream, 36};
    case 0x22:
      return AddressLayout{Family::Inet6, Transport::Dgram, 36};
    case 0x31:
      // Two socket paths of 108 bytes each, without ports.
      return AddressLayout{Family::Unix, Transport::Stream, 216};
    case 0x32:
      return AddressLayout{Family::Unix, Transport::Dgram, 216};
    default:
      return std::nullopt;
  }
}

// Checks the fixed part as far as it has arrived.
std::optional<Bad> checkFixedPart(std::string_view bytes) {
  // Only the bytes that have arrived are compared, so a wrong start is refused at once while a
  // short but matching one can still grow.
  const std::size_t seen = std::min(bytes.size(), kV2Signature.size());
  if (bytes.substr(0, seen) != kV2Signature.substr(0, seen)) {
    return Bad{"not a PROXY protocol header"};
  }
  if (bytes.size() > kVersionCommandAt) {
    const std::uint8_t versionCommand = byteAt(bytes, kVersionCommandAt);
    // The high four bits are the version and the low four the command: 0x21 is version 2 with
    // PROXY, 0x20 version 2 with LOCAL.
    if (versionCommand >> 4 != 2) return Bad{"unsupported protocol version"};
    if ((versionCommand & 0x0FU) > 1) return Bad{"unknown command"};
    const bool local = (versionCommand & 0x0FU) == 0;
    // A LOCAL header's family is ignored whatever it is.
    if (!local && bytes.size() > kFamilyAt && !layoutOf(byteAt(bytes, kFamilyAt))) {
      return Bad{"unknown address family or transport"};
    }
  }
  return std::nullopt;
}

// Needs an Inet or Inet6 family in the header and a block at least as long as that family's
// layout; parseBlock checks both before the call.
void readAddresses(std::string_view block, Header& header) {
  const std::size_t size = header.family == Family::Inet ? 4 : 16;
  header.source.family = header.destination.family = header.family;
  std::copy_n(block.begin(), size, header.source.address.begin());
  std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(size), size,
              header.destination.address.begin());
  // The ports follow both addresses, at offsets 8 and 10 for IPv4 and 32 and 34 for IPv6.
  header.source.port = readU16(block, 2 * size);
  header.destination.port = readU16(block, 2 * size + 2);
}

// Where each field's value starts, counted from the start of the header.
std::size_t valueOffset(const Header& header, std::size_t tlvsStart, std::size_t index) {
  std::size_t at = tlvsStart;
  // This relies on header.tlvs keeping every field in wire order. With IPv4 addresses the fields
  // start at 28; if the first holds "h2" it takes 3 + 2 bytes, so the second value starts at 28 +
  // 5 + 3 = 36.
  for (std::size_t i = 0; i < index; ++i) at += 3 + header.tlvs[i].value.size();
  return at + 3;
}

std::optional<Bad> checkTlvs(std::string_view bytes, const Header& header, std::size_t tlvsStart) {
  for (std::size_t i = 0; i < header.tlvs.size(); ++i) {
    const Tlv& tlv = header.tlvs[i];
    if (tlv.type == kTypeSsl && !decodeSsl(tlv.value)) return Bad{"malformed SSL field"};
    if (tlv.type != kTypeCrc32c) continue;
    // readU32 checks no bounds, and the replacement below assumes four bytes.
    if (tlv.value.size() != 4) return Bad{"malformed CRC32C field"};
    // The sum covers the whole header with its own four bytes set to zero. It is taken on a copy
    // cut at header.length, because bytes may already hold data that follows the header.
    std::string zeroed(bytes.substr(0, header.length));
    zeroed.replace(valueOffset(header, tlvsStart, i), 4, 4, '\0');
    if (crc32c(zeroed) != readU32(tlv.value, 0)) return Bad{"CRC32C checksum mismatch"};
  }
  return std::nullopt;
}

ParseResult parseBlock(std::string_view bytes, std::size_t length) {
  Header header;
  header.version = Version::V2;
  header.length = length;
  // For LOCAL the rest is skipped, not decoded; length still counts it, so the caller takes it off
  // the stream.
  if ((byteAt(bytes, kVersionCommandAt) & 0x0FU) == 0) {
    header.command = Command::Local;
    return header;
  }
  const std::optional<AddressLayout> found = layoutOf(byteAt(bytes, kFamilyAt));
  if (!found) return Bad{"unknown address family or transport"};
  const AddressLayout& layout = *found;
  const std::string_view block = bytes.substr(kV2FixedLength, length - kV2FixedLength);
  // Must come before readAddresses, which would read past the block, and before the substr below,
  // which throws when its start lies beyond the end.
  if (block.size() < layout.length) return Bad{"address block too short for its family"};
  header.family = layout.family;
  header.transport = layout.transport;
  // A Unix header keeps its family and fields, but its endpoints stay Unspec.
  if (layout.family == Family::Inet || layout.family == Family::Inet6) readAddresses(block, header);
  auto tlvs = readTlvs(block.substr(layout.length));
  if (!tlvs) return Bad{"malformed TLV field"};
  header.tlvs = std::move(*tlvs);
  if (auto bad = checkTlvs(bytes, header, kV2FixedLength + layout.length)) return *bad;
  return header;
}

}  // namespace

ParseResult parseV2(std::string_view bytes) {
  // Runs on short input too, so a peer speaking something else is refused without waiting for 16
  // bytes.
  if (auto bad = checkFixedPart(bytes)) return *bad;
  if (bytes.size() < kV2FixedLength) return NeedMore{kV2FixedLength};
  const std::size_t length = kV2FixedLength + readU16(bytes, kLengthAt);
  // The declared length is judged before the wait for more, so an oversized header is refused
  // without being collected first.
  if (length > kMaxV2Length) return Bad{"header longer than 4096 bytes"};
  if (bytes.size() < length) return NeedMore{length};
  return parseBlock(bytes, length);
}

}  // namespace qm::proxy
