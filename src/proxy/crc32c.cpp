/*
 * Computes the checksum a byte at a time, lowest bit first, with a table built at compile time.
 */
#include "proxy/crc32c.hpp"

#include <array>

namespace qm::proxy {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli polynomial

constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // A bit shifted out as 1 folds the polynomial in; after eight rounds the entry covers a whole
    // byte.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1U) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kTable = makeTable();

}  // namespace

std::uint32_t crc32c(std::string_view bytes) {
  // Starting from zero, leading zero bytes would leave the sum unchanged.
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char ch : bytes) {
    crc = kTable[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFFU] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFF;
}

}  // namespace qm::proxy
