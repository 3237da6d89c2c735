#pragma once
// The server TLS context of a tunnel's listen side, built once before the
// listener starts and then shared, read-only, by all its connections.

#include "config/records.hpp"
#include "console/error.hpp"
#include "tls/context.hpp"

namespace qm {

// Builds the context from the listen side: certificates (a pair that cannot
// be built is a warning and left out), client-auth policy, client CA pool,
// the pinned check when `client-verify` is "cert", and the custom settings
// (invalid ones end the process with code 2). Fails when no certificate is left.
Result<TLSContext> buildServerContext(const Tunnel& tunnel, bool mono);

// The start-up check of the connect side's custom text when it dials with
// TLS: invalid settings end the process with code 2.
void checkConnectCustom(const Tunnel& tunnel, bool mono);

}  // namespace qm
