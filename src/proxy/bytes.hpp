/*
 * Reads and appends 16-bit and 32-bit integers high byte first by shifting, so the host's own byte
 * order does not matter. The readers check no bounds; callers make sure the bytes are there.
 */
#pragma once
// Network-order integers in byte strings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::proxy {

// Without the unsigned cast, a byte such as 0xFF would become -1 where char is signed and spoil
// the OR in readU16.
inline std::uint8_t byteAt(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

inline std::uint16_t readU16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((byteAt(bytes, at) << 8) | byteAt(bytes, at + 1));
}

inline std::uint32_t readU32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{readU16(bytes, at)} << 16) | readU16(bytes, at + 2);
}

inline void appendU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFFU));
}

inline void appendU32(std::string& out, std::uint32_t v) {
  appendU16(out, static_cast<std::uint16_t>(v >> 16));
  appendU16(out, static_cast<std::uint16_t>(v & 0xFFFFU));
}

}  // namespace qm::proxy
