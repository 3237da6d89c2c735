#pragma once
// Version 2 type-length-value fields: a list of them as one byte of type, two
// of length (network order) and the value; the SSL field's value nests a
// further list after its client byte and verify word.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/header.hpp"

namespace qm::proxy {

// The fields of `bytes`, which they must fill exactly; nullopt if one runs
// past the end.
std::optional<std::vector<Tlv>> readTlvs(std::string_view bytes);

// Texts longer than this are left out of what the encoders write rather than
// cut, since a name cut short could be someone else's name. It also keeps every
// header written well below kMaxV2Length.
inline constexpr std::size_t kMaxTextField = 255;

// Appends the field when its value is not empty and at most kMaxTextField long.
void appendTextTlv(std::string& out, std::uint8_t type, std::string_view value);

// Appends the field whatever its value (at most 65535 bytes).
void appendTlv(std::string& out, std::uint8_t type, std::string_view value);

// The SSL field's value decoded, nullopt if it is malformed; sub-fields of
// types other than version, cipher and common name are skipped.
std::optional<SslInfo> decodeSsl(std::string_view value);

std::string encodeSsl(const SslInfo& ssl);

}  // namespace qm::proxy
