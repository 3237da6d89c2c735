/*
 * Scans the header's suite table by exact name or by id; nullopt means that the table has no such
 * entry.
 */
#include "tls/cipher_suites.hpp"

namespace qm {

std::optional<uint16_t> cipherSuiteId(std::string_view name) {
  for (const auto& suite : cipherSuiteNames) {
    if (suite.name == name) return suite.id;
  }
  return std::nullopt;
}

std::optional<std::string_view> opensslCipherName(uint16_t id) {
  for (const auto& suite : cipherSuiteNames) {
    if (suite.id == id) return suite.opensslName;
  }
  return std::nullopt;
}

}  // namespace qm
