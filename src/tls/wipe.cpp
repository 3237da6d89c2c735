/*
 * Overwrites secrets with OPENSSL_cleanse; growing a string to its capacity first reaches stale
 * bytes without reallocating.
 */
#include "tls/wipe.hpp"

#include <openssl/crypto.h>

namespace qm {

void wipe(std::string& secret) {
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

WipedBytes::~WipedBytes() {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace qm
