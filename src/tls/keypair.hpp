#pragma once
// A certificate chain with its private key, built from PEM texts; the key may
// be stored in the legacy encrypted PEM form.

#include <string_view>
#include <vector>

#include "console/error.hpp"
#include "tls/openssl_ptr.hpp"

namespace qm {

// The error text of a wrong (or missing) pass phrase; the loader compares
// error texts with it to decide whether to ask for the pass phrase.
inline constexpr std::string_view kWrongPassphrase = "x509: decryption password incorrect";

struct TLSCertificate {
  X509Ptr leaf;                // the first certificate of the certificate text
  std::vector<X509Ptr> chain;  // the certificates after the leaf, in order
  EvpPkeyPtr key;              // the private key; it matches the leaf
};

// The certificate text's CERTIFICATE blocks make the chain; the first PEM
// block of the key text must be the private key (PKCS #1 RSA, PKCS #8 or
// SEC 1 EC), decrypted with `passphrase` when it carries a DEK-Info header.
// Safe to call from many threads at once.
Result<TLSCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                                   std::string_view passphrase);

}  // namespace qm
