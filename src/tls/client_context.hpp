#pragma once
// The client TLS context of a backend connection. It is built anew for every
// connection: nothing is cached from one connection to the next.

#include <openssl/ssl.h>

#include "config/records.hpp"
#include "console/error.hpp"
#include "tls/context.hpp"

namespace qm {

// Builds the context from the connect side: verification (off when
// `server-verify` is "skip"), client certificates, the root pool (the side's
// CA texts when `ca` is given, else the system's roots), the pinned check
// when `server-verify` is "cert", and the custom settings. Problems are
// warnings and the context is built with the rest; `ctx` is null only when
// OpenSSL cannot create a context at all.
TLSContext buildClientContext(const Tunnel& tunnel, bool mono);

// Per connection, on an SSL made from that context: the server name
// (`server-name`, else `address`) is sent as SNI when it is a host name, and
// the server's certificate must name it (or the IP address when it is one).
Status prepareClientSsl(SSL* ssl, const TCPConnect& connect);

}  // namespace qm
