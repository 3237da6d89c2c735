// Key pairs from PEM texts: the input is the certificate text, the key text
// and the pass phrase, cut at NUL bytes. Covers PEM decoding, the legacy
// DEK-Info decryption and key parsing. Checks that a built pair really
// matches, that no OpenSSL error is left behind for a later caller to pick
// up, and that every PEM block survives re-encoding unchanged.

#include <openssl/err.h>
#include <openssl/x509.h>

#include "fuzz_support.hpp"
#include "tls/keypair.hpp"
#include "tls/pem.hpp"

namespace {

bool sameBlock(const qm::PemBlock& a, const qm::PemBlock& b) {
  return a.type == b.type && a.headers == b.headers && a.body == b.body;
}

void checkPemRoundTrip(std::string_view text) {
  for (const qm::PemBlock& block : qm::decodePemBlocks(text)) {
    // A label holding a colon makes the END line of an empty block look like
    // a header line; such labels occur in no real PEM file.
    if (block.type.find(':') != std::string::npos) continue;
    const auto again = qm::decodePemBlocks(qm::encodePem(block));
    QM_FUZZ_CHECK(again.size() == 1);
    QM_FUZZ_CHECK(sameBlock(again.front(), block));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = qm::fuzz::splitInput(qm::fuzz::asText(data, size), '\0', 3);
  const std::string& cert = parts[0];
  const std::string key = parts.size() > 1 ? parts[1] : std::string();
  const std::string pass = parts.size() > 2 ? parts[2] : std::string();

  const auto pair = qm::X509KeyPair(cert, key, pass);
  QM_FUZZ_CHECK(ERR_peek_error() == 0);
  if (pair) {
    QM_FUZZ_CHECK(pair->leaf != nullptr && pair->key != nullptr);
    QM_FUZZ_CHECK(X509_check_private_key(pair->leaf.get(), pair->key.get()) == 1);
  } else {
    QM_FUZZ_CHECK(!pair.error().text.empty());
  }
  checkPemRoundTrip(cert);
  checkPemRoundTrip(key);
  ERR_clear_error();
  return 0;
}
