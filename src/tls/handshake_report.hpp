#pragma once
// What the connection log and the counters tell of a TLS server connection:
// the facts of its session, and for a failed handshake its class and the
// alert this side sent.

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace qm {

// The class of a failed client handshake.
enum class HandshakeFailure : uint8_t {
  NoCommonProtocol,  // no common protocol version, cipher or group
  CertificateMissing,
  CertificateRejected,
  CertificateExpired,
  PinMismatch,
  Timeout,
  Other,
};

struct SessionFacts {
  std::string version;     // e.g. "TLSv1.3"
  std::string cipher;      // e.g. "TLS_AES_256_GCM_SHA384"
  std::string serverName;  // SNI; empty: none
  std::string alpn;        // empty: none
  bool resumed = false;
  std::string certSubject;  // the client certificate's, one line (RFC 2253)
  std::string certSerial;   // hexadecimal
};

// The facts of `ssl`, whose handshake is complete.
SessionFacts sessionFactsOf(const SSL* ssl);

// The application protocol (ALPN) agreed on `ssl`; empty: none.
std::string selectedProtocol(const SSL* ssl);

// The class of the failure of `ssl`'s handshake, given the OpenSSL reason
// code of the error that failed it (0: none queued).
HandshakeFailure classifyHandshakeFailure(const SSL* ssl, int reason);

// Remembers the last alert `ssl` sends from now on (for sentAlert).
void rememberSentAlerts(SSL* ssl);

// The description of the last alert `ssl` sent ("handshake failure"); empty
// when it sent none or rememberSentAlerts was not called.
std::string sentAlert(const SSL* ssl);

}  // namespace qm
