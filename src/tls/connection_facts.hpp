#pragma once
// What an established TLS server connection knows about its client, for
// passing on to a backend.

#include <openssl/ssl.h>

#include <string>

namespace qm {

struct TlsFacts {
  std::string alpn;        // the protocol agreed on; empty: none
  std::string serverName;  // the name the client asked for (SNI); empty: none
  std::string version;     // e.g. "TLSv1.3"
  std::string cipher;      // e.g. "TLS_AES_256_GCM_SHA384"
  // The session has a client certificate; `certInHandshake`: the client sent
  // it in this connection's handshake rather than a resumed session's.
  bool clientCert = false;
  bool certInHandshake = false;
  // The certificate passed a check of ours (chain verification or pinning);
  // a certificate that was only asked for, never checked, has not.
  bool certVerified = false;
  std::string clientCommonName;  // the last CN of the certificate's subject
};

// The facts of `ssl`, whose handshake is complete.
TlsFacts tlsFactsOf(SSL* ssl);

}  // namespace qm
