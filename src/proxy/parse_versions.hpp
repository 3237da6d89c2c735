#pragma once
// The parsers of each version behind parse(); each expects bytes that start
// the way its version does (or a prefix of that).

#include <string_view>

#include "proxy/parse.hpp"

namespace qm::proxy {

inline constexpr std::string_view kV1Prefix = "PROXY ";
inline constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
inline constexpr std::size_t kV1MinLength = 15;  // "PROXY UNKNOWN\r\n"
inline constexpr std::size_t kV2FixedLength = 16;

ParseResult parseV1(std::string_view bytes);
ParseResult parseV2(std::string_view bytes);

}  // namespace qm::proxy
