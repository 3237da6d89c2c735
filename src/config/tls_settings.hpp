#pragma once
// A tunnel side's TLS settings as the TLS layer takes them: views into the
// tunnel record, which must outlive them, and the keywords read.

#include "config/records.hpp"
#include "tls/settings.hpp"

namespace qm {

// The listen side: `client-auth` is read without regard to case (an unknown
// keyword asks for no certificate); `client-verify` "cert" pins clients.
ServerSettings listenTlsSettings(const Tunnel& tunnel);

// The connect side: `server-verify` "skip" turns verification off and "cert"
// pins the server; named CA files replace the system's roots; the server
// name is `server-name`, else `address`.
ClientSettings connectTlsSettings(const Tunnel& tunnel);

}  // namespace qm
