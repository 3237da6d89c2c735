#pragma once
// Decryption of a private key block in the legacy encrypted PEM form: a
// "DEK-Info: <cipher>,<hex IV>" header, the key derived from the pass phrase
// and the first eight bytes of the IV with OpenSSL's MD5-based derivation
// (EVP_BytesToKey, one round), and CBC with PKCS #7 padding.

#include <string_view>
#include <vector>

#include "console/error.hpp"
#include "tls/pem.hpp"

namespace qm {

// Ciphers: DES-CBC, DES-EDE3-CBC, AES-128-CBC, AES-192-CBC, AES-256-CBC.
// Returns the DER contents; the caller wipes them once parsed. A wrong pass
// phrase gives kWrongPassphrase wherever it shows: a bad padding, or contents
// that are not one whole DER SEQUENCE (every private key form is one).
Result<std::vector<unsigned char>> decryptLegacyPemBlock(const PemBlock& block,
                                                         std::string_view passphrase);

}  // namespace qm
