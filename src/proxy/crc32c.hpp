#pragma once
// CRC-32C (Castagnoli), the checksum a version 2 header may carry of itself.

#include <cstdint>
#include <string_view>

namespace qm::proxy {

std::uint32_t crc32c(std::string_view bytes);

}  // namespace qm::proxy
