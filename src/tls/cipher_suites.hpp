#pragma once
// The cipher suite names a custom settings text may use, with their TLS ids.
// Only TLS 1.2 and older suites are named: TLS 1.3 suites are not configurable.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

struct CipherSuiteName {
  std::string_view name;         // lower case, as the custom text compares it
  uint16_t id;                   // the TLS cipher suite id
  std::string_view opensslName;  // the same suite in OpenSSL's cipher-string spelling
};

// Fixed at compile time, so it is complete before any code runs and is read
// by every task without a lock.
inline constexpr std::array<CipherSuiteName, 22> cipherSuiteNames{{
    {"rsa-rc4_128_sha", 0x0005, "RC4-SHA"},
    {"rsa-3des_ede_cbc_sha", 0x000a, "DES-CBC3-SHA"},
    {"rsa-aes_128_cbc_sha", 0x002f, "AES128-SHA"},
    {"rsa-aes_256_cbc_sha", 0x0035, "AES256-SHA"},
    {"rsa-aes_128_cbc_sha256", 0x003c, "AES128-SHA256"},
    {"rsa-aes_128_gcm_sha256", 0x009c, "AES128-GCM-SHA256"},
    {"rsa-aes_256_gcm_sha384", 0x009d, "AES256-GCM-SHA384"},
    {"ecdhe_ecdsa-rc4_128_sha", 0xc007, "ECDHE-ECDSA-RC4-SHA"},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xc009, "ECDHE-ECDSA-AES128-SHA"},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xc00a, "ECDHE-ECDSA-AES256-SHA"},
    {"ecdhe_rsa-rc4_128_sha", 0xc011, "ECDHE-RSA-RC4-SHA"},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xc012, "ECDHE-RSA-DES-CBC3-SHA"},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xc013, "ECDHE-RSA-AES128-SHA"},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xc014, "ECDHE-RSA-AES256-SHA"},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xc023, "ECDHE-ECDSA-AES128-SHA256"},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xc027, "ECDHE-RSA-AES128-SHA256"},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xc02f, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xc02b, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xc030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xc02c, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xcca8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xcca9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// The id of a lower-case suite name, if the table holds it.
std::optional<uint16_t> cipherSuiteId(std::string_view name);

// OpenSSL's name for a suite id of the table, if the table holds it.
std::optional<std::string_view> opensslCipherName(uint16_t id);

}  // namespace qm
