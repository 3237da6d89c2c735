/*
 * Builds a certificate chain and its matching private key from two PEM texts. The key text is read
 * first, decrypted if its header asks for it, and parsed according to its block type; then the
 * certificates are decoded and the first one is checked against the key. Errors travel up as
 * Result values, and OpenSSL's error queue is emptied along the way so that old entries do not
 * surface in later calls on the same thread.
 */
#include "tls/keypair.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <optional>
#include <string>

#include "tls/legacy_pem.hpp"
#include "tls/openssl_error.hpp"
#include "tls/pem.hpp"
#include "tls/wipe.hpp"

namespace qm {
namespace {

// "<what>: <reason>": what the last form the decoder tried found.
std::string parseError(const std::string& what) {
  const std::string reason = takeOpensslError("", OpensslReason::Newest);
  return reason.empty() ? what : what + ": " + reason;
}

Result<EvpPkeyPtr> parsePrivateKey(const std::string& type, const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  long len = static_cast<long>(der.size());
  EvpPkeyPtr key;
  if (type == "RSA PRIVATE KEY" || type == "EC PRIVATE KEY") {
    int keyType = type == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
    key.reset(d2i_PrivateKey(keyType, nullptr, &p, len));
  } else if (type == "PRIVATE KEY") {
    // PKCS #8 names the key's algorithm inside the structure, so no key type is passed here,
    // unlike in the branch above.
    OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (info) key.reset(EVP_PKCS82PKEY(info.get()));
  } else if (type == "ENCRYPTED PRIVATE KEY") {
    return fail(
        "the private key is an encrypted PKCS #8 key, which is not supported (store it "
        "unencrypted or in the legacy encrypted PEM form)");
  } else {
    return fail("the first PEM block of the private key input is \"" + type +
                "\", not a private key");
  }
  if (!key) return fail(parseError("cannot parse the " + type));
  // A decoder that tries several forms can leave errors queued even when it succeeds.
  ERR_clear_error();
  return key;
}

// The private key from the first PEM block of the key text.
Result<EvpPkeyPtr> loadPrivateKey(std::string_view keyPem, std::string_view passphrase) {
  std::optional<PemBlock> block = firstPemBlock(keyPem);
  if (!block) return fail("no PEM data found in private key input");
  WipedBytes der;
  if (block->header("DEK-Info") != nullptr) {
    auto plain = decryptLegacyPemBlock(*block, passphrase);
    // Runs before the result is checked, so the encrypted body is wiped on failure as well.
    OPENSSL_cleanse(block->body.data(), block->body.size());
    if (!plain) return std::unexpected(plain.error());
    der.bytes = std::move(*plain);
  } else {
    // Moving hands over the buffer itself, so no second copy of the plain key is left in the
    // block. The pass phrase is not used for such a key.
    der.bytes = std::move(block->body);
  }
  return parsePrivateKey(block->type, der.bytes);
}

Result<std::vector<X509Ptr>> loadCertificates(std::string_view certPem) {
  std::vector<X509Ptr> certs;
  for (const PemBlock& block : decodePemBlocks(certPem)) {
    // Other blocks are skipped, so a key stored in the same text does no harm. They are not
    // counted either: "certificate 1" in the error below is the second CERTIFICATE block.
    if (block.type != "CERTIFICATE") continue;
    const unsigned char* p = block.body.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.body.size())));
    if (!cert) {
      return fail(parseError("cannot parse certificate " + std::to_string(certs.size()) +
                             " of the certificate input"));
    }
    certs.push_back(std::move(cert));
  }
  if (certs.empty()) return fail("no certificate found in certificate input");
  return certs;
}

}  // namespace

Result<TLSCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                                   std::string_view passphrase) {
  // The key goes first, so a wrong pass phrase is reported even when the certificate text is bad
  // too.
  auto key = loadPrivateKey(keyPem, passphrase);
  if (!key) return std::unexpected(key.error());
  auto certs = loadCertificates(certPem);
  if (!certs) return std::unexpected(certs.error());
  TLSCertificate result;
  result.leaf = std::move(certs->front());
  // `begin() + 1` is valid because loadCertificates fails rather than return an empty list; a
  // single certificate gives an empty chain.
  result.chain.assign(std::make_move_iterator(certs->begin() + 1),
                      std::make_move_iterator(certs->end()));
  if (X509_check_private_key(result.leaf.get(), key->get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match the certificate");
  }
  result.key = std::move(*key);
  return result;
}

}  // namespace qm
