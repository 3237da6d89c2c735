#pragma once
// Digests of texts, written in hexadecimal.

#include <string>
#include <string_view>

namespace qm {

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string hexSha256(std::string_view data);

}  // namespace qm
