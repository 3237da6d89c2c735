#pragma once
// Base64 (RFC 4648, standard alphabet) as PEM bodies and key files use it.

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Strict: whole quantums of four characters, "=" only as padding at the end,
// no other characters (white space included). Appends to `out`.
bool decodeBase64(std::string_view in, std::vector<unsigned char>& out);

std::string encodeBase64(const std::vector<unsigned char>& in);

}  // namespace qm
