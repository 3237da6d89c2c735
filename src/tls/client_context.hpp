#pragma once
// The client TLS context of a backend connection. It is built anew for every
// connection: nothing is cached from one connection to the next.

#include <openssl/ssl.h>

#include <string_view>

#include "console/error.hpp"
#include "console/reporter.hpp"
#include "tls/context.hpp"
#include "tls/settings.hpp"

namespace qm {

// The message of a connect side whose custom text checkCustom refuses.
inline constexpr std::string_view kConnectCustomInvalid = "Tunnel %s connect settings is invalid.";

// Builds the context: verification (off unless `verifyServer`), client
// certificates, the root pool (the CA items, or the system's roots), the
// pinned check when the server is pinned, and the custom settings. Problems
// are warnings and the context is built with the rest; `ctx` is null only
// when OpenSSL cannot create a context at all.
TLSContext buildClientContext(const ClientSettings& settings, const Reporter& reporter);

// Per connection, on an SSL made from that context: the server name is sent
// as SNI when it is a host name, and the server's certificate must name it
// (or the IP address when it is one).
Status prepareClientSsl(SSL* ssl, const ClientSettings& settings);

}  // namespace qm
