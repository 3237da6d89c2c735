/*
 * Collects what a finished handshake tells about the client into a TlsFacts holding its own copies
 * of the strings, so the result can outlive the SSL. Without a client certificate, the certificate
 * fields keep their defaults.
 */
#include "tls/connection_facts.hpp"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "tls/handshake_report.hpp"
#include "tls/pinning.hpp"

namespace qm {
namespace {

// OpenSSL returns null for a server name that was not sent, and a std::string must not be built
// from null.
std::string textOrEmpty(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

// In UTF-8; empty when the subject has no common name.
std::string commonName(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  int at = -1;
  // Each search starts after `at`: with common names at entries 1 and 3, `at` goes from -1 to 1 to
  // 3, and the last one wins.
  for (int next = X509_NAME_get_index_by_NID(subject, NID_commonName, at); next >= 0;
       next = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) {
    at = next;
  }
  if (at < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return {};
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  // ASN1_STRING_to_UTF8 allocated the buffer, so it is freed once copied.
  OPENSSL_free(utf8);
  return name;
}

}  // namespace

TlsFacts tlsFactsOf(SSL* ssl) {
  TlsFacts facts;
  facts.alpn = selectedProtocol(ssl);
  facts.serverName = textOrEmpty(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
  facts.version = textOrEmpty(SSL_get_version(ssl));
  facts.cipher = textOrEmpty(SSL_get_cipher_name(ssl));
  // The get0 call lends the certificate without adding a reference, so it is not freed here.
  if (X509* cert = SSL_get0_peer_certificate(ssl)) {
    facts.clientCert = true;
    facts.certInHandshake = SSL_session_reused(ssl) == 0;
    facts.certVerified = peerCertificateChecked(ssl);
    facts.clientCommonName = commonName(cert);
  }
  return facts;
}

}  // namespace qm
