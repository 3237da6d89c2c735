#pragma once
// The system's root certificates for a client context that has no CA files.

#include <openssl/ssl.h>

#include "console/error.hpp"

namespace qm {

// Makes `ctx` trust the system's roots, where OpenSSL finds them by default
// (SSL_CERT_FILE and SSL_CERT_DIR included). Reading the whole bundle file
// costs tens of milliseconds, paid again for every backend connection; when
// the file in use is the system bundle and the directory in use is the
// system's hashed directory, which the system's tools fill from the same
// certificates, the roots are instead looked up in the directory when a
// verification needs them.
Status useSystemRoots(SSL_CTX* ctx);

}  // namespace qm
