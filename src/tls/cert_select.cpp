#include "tls/cert_select.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "tls/context.hpp"
#include "tls/openssl_error.hpp"
#include "tls/openssl_ptr.hpp"

namespace qm {
namespace {

struct CertificateList {
  std::vector<TLSCertificate> certs;
  bool server = true;
};

bool sameKeyType(int keyType, int sigType) {
  switch (keyType) {
    case EVP_PKEY_RSA:
      return sigType == EVP_PKEY_RSA || sigType == EVP_PKEY_RSA_PSS;
    default:
      return keyType == sigType;
  }
}

// The peer's signature algorithms: from the ClientHello on a server, from
// the CertificateRequest on a client. A peer that sent none accepts any.
bool peerSignsWith(SSL* ssl, int keyType) {
  const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (count <= 0) return true;
  for (int i = 0; i < count; ++i) {
    int sign = 0;
    SSL_get_sigalgs(ssl, i, &sign, nullptr, nullptr, nullptr, nullptr);
    if (sameKeyType(keyType, sign)) return true;
  }
  return false;
}

// Up to TLS 1.2 the cipher suite names the certificate's key type too. (The
// TLS 1.3 suites a client also offers name none and do not count.)
bool clientOffersSuiteFor(SSL* ssl, int keyType) {
  if (SSL_version(ssl) >= TLS1_3_VERSION) return true;
  const int wanted = keyType == EVP_PKEY_RSA ? NID_auth_rsa : NID_auth_ecdsa;
  STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
    if (SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(offered, i)) == wanted) return true;
  }
  return false;
}

bool keySupported(SSL* ssl, const TLSCertificate& cert, bool server) {
  const int keyType = EVP_PKEY_get_base_id(cert.key.get());
  if (!peerSignsWith(ssl, keyType)) return false;
  return !server || clientOffersSuiteFor(ssl, keyType);
}

// No requested name (or an empty one) matches every certificate.
bool namesMatch(SSL* ssl, const TLSCertificate& cert) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr || *name == '\0') return true;
  return X509_check_host(cert.leaf.get(), name, 0, 0, nullptr) == 1;
}

// Whether the server named one of the pair's certificates or one of their
// issuers; a server that named none accepts any. Naming a certificate itself
// is how a server that pins client certificates lists them.
bool acceptedByServer(SSL* ssl, const TLSCertificate& cert) {
  const STACK_OF(X509_NAME)* accepted = SSL_get0_peer_CA_list(ssl);
  if (accepted == nullptr || sk_X509_NAME_num(accepted) == 0) return true;
  auto named = [&](const X509_NAME* name) {
    for (int i = 0; i < sk_X509_NAME_num(accepted); ++i) {
      if (X509_NAME_cmp(name, sk_X509_NAME_value(accepted, i)) == 0) return true;
    }
    return false;
  };
  auto fits = [&](X509* x) {
    return named(X509_get_issuer_name(x)) || named(X509_get_subject_name(x));
  };
  if (fits(cert.leaf.get())) return true;
  for (const auto& x : cert.chain) {
    if (fits(x.get())) return true;
  }
  return false;
}

const TLSCertificate* choose(SSL* ssl, const CertificateList& list) {
  for (const auto& cert : list.certs) {
    const bool fits = list.server ? namesMatch(ssl, cert) : acceptedByServer(ssl, cert);
    if (fits && keySupported(ssl, cert, list.server)) return &cert;
  }
  if (list.server && !list.certs.empty()) return &list.certs.front();
  return nullptr;
}

struct FreeStack {
  void operator()(STACK_OF(X509) * sk) const { sk_X509_free(sk); }
};
using ChainPtr = std::unique_ptr<STACK_OF(X509), FreeStack>;

// The use_cert_and_key calls take their own references, so the stack only
// borrows the certificates.
ChainPtr borrowChain(const TLSCertificate& cert) {
  ChainPtr chain(sk_X509_new_null());
  if (!chain) return nullptr;
  for (const auto& x : cert.chain) {
    if (sk_X509_push(chain.get(), x.get()) <= 0) return nullptr;
  }
  return chain;
}

bool useCertificate(SSL* ssl, const TLSCertificate& cert) {
  const ChainPtr chain = borrowChain(cert);
  return chain && SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain.get(), 1) == 1;
}

int chooseCertificate(SSL* ssl, void* arg) {
  const auto* list = static_cast<const CertificateList*>(arg);
  // Clearing first makes the chosen pair the only one OpenSSL can pick.
  SSL_certs_clear(ssl);
  const TLSCertificate* chosen = choose(ssl, *list);
  if (chosen == nullptr) return 1;
  return useCertificate(ssl, *chosen) ? 1 : 0;
}

// A server with one certificate presents it whatever the client asks, so the
// context holds it and each connection takes references from there instead
// of installing the pair and matching its key again. Where the context
// refuses the pair, the choice per handshake stays, and so does its failure
// there.
bool installOnContext(SSL_CTX* ctx, const TLSCertificate& cert) {
  const ChainPtr chain = borrowChain(cert);
  if (!chain) return false;
  ERR_set_mark();
  const bool installed =
      SSL_CTX_use_cert_and_key(ctx, cert.leaf.get(), cert.key.get(), chain.get(), 1) == 1;
  ERR_pop_to_mark();
  return installed;
}

}  // namespace

Status checkUsable(SSL_CTX* ctx, const TLSCertificate& cert) {
  SslPtr probe(SSL_new(ctx));
  if (!probe) return fail(takeOpensslError("cannot create a TLS connection"));
  ERR_clear_error();
  if (!useCertificate(probe.get(), cert)) return fail(takeOpensslError("certificate refused"));
  return {};
}

Status installCertificates(SSL_CTX* ctx, std::vector<TLSCertificate> certs, bool server) {
  if (server && certs.size() == 1 && installOnContext(ctx, certs.front())) return {};
  auto list = std::make_unique<CertificateList>(CertificateList{std::move(certs), server});
  auto* stored = CtxData<CertificateList>::attach(ctx, std::move(list));
  if (stored == nullptr) return fail("cannot store the certificates");
  SSL_CTX_set_cert_cb(ctx, chooseCertificate, stored);
  return {};
}

}  // namespace qm
