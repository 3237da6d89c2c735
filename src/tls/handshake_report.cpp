/*
 * Turns the state OpenSSL keeps on a connection into plain values for logs and counters. Session
 * facts and failure classes are read on demand and copied, so they outlive the SSL object. Alerts
 * need preparation: rememberSentAlerts installs a callback that leaves a mark in the connection's
 * ex_data, and sentAlert turns the mark into words. An alert that passes before the callback is
 * installed is not kept.
 */
#include "tls/handshake_report.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>

#include "tls/pinning.hpp"

namespace qm {
namespace {

std::string textOrEmpty(const char* text) {
  return text != nullptr ? std::string(text) : "";
}

std::string subjectLine(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return {};
  std::string text;
  // Clearing ESC_MSB leaves UTF-8 bytes as they are, so "é" is not written as \C3\A9.
  if (X509_NAME_print_ex(out, X509_get_subject_name(cert), 0,
                         XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // The bytes belong to the BIO, so they are copied before BIO_free.
    if (size > 0) text.assign(data, static_cast<size_t>(size));
  }
  BIO_free(out);
  return text;
}

std::string serialHex(X509* cert) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (number == nullptr) return {};
  char* hex = BN_bn2hex(number);
  std::string text = textOrEmpty(hex);
  OPENSSL_free(hex);
  BN_free(number);
  return text;
}

bool noCommonGround(int reason) {
  switch (reason) {
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
    case SSL_R_NO_SUITABLE_KEY_SHARE:
      return true;
    default:
      return false;
  }
}

// The alert is kept in the connection's own ex_data slot as a pointer to
// its entry in this table, so that nothing is allocated and a connection
// without an alert reads as null.
std::array<unsigned char, 256> kAlertSlots{};

int alertIndex() {
  // The static registers one index for the whole process, even when threads race to the first
  // call.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void noteAlert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_WRITE_ALERT) == 0) return;
  // The low byte of `value` is the alert's description and the byte above it the level: 0x0228 is
  // a fatal alert 40, kept as the address of slot 40.
  SSL_set_ex_data(const_cast<SSL*>(ssl), alertIndex(), &kAlertSlots.at(value & 0xff));
}

}  // namespace

std::string selectedProtocol(const SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), length);
}

SessionFacts sessionFactsOf(const SSL* ssl) {
  SessionFacts facts;
  facts.version = textOrEmpty(SSL_get_version(ssl));
  facts.cipher = textOrEmpty(SSL_get_cipher_name(ssl));
  facts.serverName = textOrEmpty(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
  facts.alpn = selectedProtocol(ssl);
  facts.resumed = SSL_session_reused(ssl) != 0;
  // The get0 call lends the certificate without a new reference, so it must not be freed here.
  if (X509* cert = SSL_get0_peer_certificate(ssl)) {
    facts.certSubject = subjectLine(cert);
    facts.certSerial = serialHex(cert);
  }
  return facts;
}

HandshakeFailure classifyHandshakeFailure(const SSL* ssl, int reason) {
  // The verify result comes before the reason code because it is more specific. It stays X509_V_OK
  // when the client sent no certificate, so that case is told by the reason below.
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_ERR_CERT_HAS_EXPIRED) return HandshakeFailure::CertificateExpired;
  if (verified != X509_V_OK) {
    return peerPinRejected(ssl) ? HandshakeFailure::PinMismatch
                                : HandshakeFailure::CertificateRejected;
  }
  if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
    return HandshakeFailure::CertificateMissing;
  if (noCommonGround(reason)) return HandshakeFailure::NoCommonProtocol;
  return HandshakeFailure::Other;
}

void rememberSentAlerts(SSL* ssl) {
  alertIndex();
  SSL_set_info_callback(ssl, noteAlert);
}

std::string sentAlert(const SSL* ssl) {
  const auto* kept = static_cast<const unsigned char*>(SSL_get_ex_data(ssl, alertIndex()));
  if (kept == nullptr) return {};
  // The distance from the table's start is the alert number. Alert 0 (close_notify) has a non-null
  // address too, so it differs from no alert.
  return textOrEmpty(SSL_alert_desc_string_long(static_cast<int>(kept - kAlertSlots.data())));
}

}  // namespace qm
