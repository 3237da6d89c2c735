/*
 * Hashes a text in one OpenSSL call and spells the digest out as hexadecimal digits.
 */
#include "tls/digest.hpp"

#include <openssl/evp.h>

namespace qm {

std::string hexSha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), md, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_t{size} * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first: the byte 0x3f becomes "3f".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace qm
