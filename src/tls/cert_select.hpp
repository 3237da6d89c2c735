#pragma once
// The choice of certificate per handshake when a side holds several.
// Server: per ClientHello, the first certificate whose names match the
// requested server name and whose key type the client supports, else the
// first. Client: when the server asks for one, the first certificate that the
// server's CA names (naming the certificate or an issuer in its chain) and
// signature algorithms allow, else none (so a server that asks but does not
// require one can still accept the client).

#include <openssl/ssl.h>

#include <vector>

#include "console/error.hpp"
#include "tls/keypair.hpp"

namespace qm {

// Fails when OpenSSL refuses the pair on this context, for example a key
// below the context's security level. The context itself is not changed.
Status checkUsable(SSL_CTX* ctx, const TLSCertificate& cert);

// Installs the choice over `certs` (in order of preference); the context
// keeps them alive. A server's only certificate is the context's own, with
// no choice to make per handshake.
Status installCertificates(SSL_CTX* ctx, std::vector<TLSCertificate> certs, bool server);

}  // namespace qm
