/*
 * Replaces a context's certificate verification with a callback that runs the chain verification,
 * the pinned comparison, or both, as an attached PeerCheck asks. installPeerCheck must run before
 * the handshake. During it, checkPeer collects the certificates the peer can stand behind and
 * leaves the outcome in the connection's verify result. The query functions read that result later
 * together with the same PeerCheck, because the result alone does not tell what was checked.
 */
#include "tls/pinning.hpp"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "tls/context.hpp"
#include "tls/pem.hpp"

namespace qm {
namespace {

std::vector<unsigned char> derOf(X509* cert) {
  // The first call only measures. The second advances the pointer it writes through, hence the
  // separate `out`.
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(len));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return der;
}

// Whether `issuer` issued `cert`: names, key usage and the signature itself.
bool signedBy(X509* cert, X509* issuer) {
  if (X509_check_issued(issuer, cert) != X509_V_OK) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  // X509_verify can also return a negative value on an error, so only 1 counts as a good
  // signature.
  return key != nullptr && X509_verify(cert, key) == 1;
}

// The certificates the peer sent that it can stand behind: its own (whose
// key it proved to hold in the handshake) and, following signatures upwards,
// each sent certificate that issued the one before. Anything else in the
// list is public data any peer could append, so it does not count.
std::vector<std::vector<unsigned char>> peerCertificates(X509_STORE_CTX* store) {
  X509* current = X509_STORE_CTX_get0_cert(store);
  if (current == nullptr) return {};
  std::vector<X509*> sent;
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) sent.push_back(sk_X509_value(untrusted, i));
  }
  std::erase(sent, current);
  std::vector<std::vector<unsigned char>> certs{derOf(current)};
  while (X509_check_issued(current, current) != X509_V_OK) {
    auto issuer = std::ranges::find_if(sent, [&](X509* x) { return signedBy(current, x); });
    if (issuer == sent.end()) break;
    current = *issuer;
    sent.erase(issuer);
    certs.push_back(derOf(current));
  }
  return certs;
}

int checkPeer(X509_STORE_CTX* store, void* arg) {
  const auto* check = static_cast<const PeerCheck*>(arg);
  if (check->verifyChain && X509_verify_cert(store) != 1) return 0;
  if (!check->pinned) return 1;
  if (pinnedCheck(peerCertificates(store), check->pems, check->rejectText)) return 1;
  // peerCheckFailure and peerPinRejected recognise a pin mismatch by this code, so it must stay
  // the same in all three places.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

Status pinnedCheck(std::span<const std::vector<unsigned char>> peerDer,
                   std::span<const std::string> pems, std::string_view rejectText) {
  for (const auto& pem : pems) {
    for (const auto& block : decodePemBlocks(pem)) {
      const bool match = std::ranges::any_of(
          peerDer, [&](const auto& der) { return std::ranges::equal(der, block.body); });
      if (match) return {};
    }
  }
  return fail(std::string(rejectText));
}

std::vector<std::string> pemTexts(std::span<const PemCaItem> items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& item : items) texts.emplace_back(item.pem);
  return texts;
}

Status installPeerCheck(SSL_CTX* ctx, PeerCheck check) {
  auto* stored = CtxData<PeerCheck>::attach(ctx, std::make_unique<PeerCheck>(std::move(check)));
  if (stored == nullptr) return fail("cannot store the peer certificate check");
  SSL_CTX_set_cert_verify_callback(ctx, checkPeer, stored);
  return {};
}

std::string peerCheckFailure(const SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  const auto* check = CtxData<PeerCheck>::get(SSL_get_SSL_CTX(ssl));
  if (result == X509_V_ERR_APPLICATION_VERIFICATION && check != nullptr && check->pinned) {
    return check->rejectText;
  }
  return X509_verify_cert_error_string(result);
}

bool peerPinRejected(const SSL* ssl) {
  const auto* check = CtxData<PeerCheck>::get(SSL_get_SSL_CTX(ssl));
  return check != nullptr && check->pinned &&
         SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION;
}

bool peerCertificateChecked(const SSL* ssl) {
  const auto* check = CtxData<PeerCheck>::get(SSL_get_SSL_CTX(ssl));
  // The verify result is also X509_V_OK when nothing was checked, so the flags have to be tested
  // first.
  if (check == nullptr || (!check->verifyChain && !check->pinned)) return false;
  return SSL_get_verify_result(ssl) == X509_V_OK;
}

}  // namespace qm
