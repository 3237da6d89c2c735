#pragma once
// The server TLS context of a tunnel's listen side, built once before the
// listener starts and then shared, read-only, by all its connections.

#include <string_view>

#include "console/error.hpp"
#include "console/reporter.hpp"
#include "tls/context.hpp"
#include "tls/settings.hpp"

namespace qm {

// The message of a listen side whose custom text checkCustom refuses.
inline constexpr std::string_view kListenCustomInvalid = "Tunnel %s listen settings is invalid.";

// Builds the context: certificates (a pair that cannot be built is a warning
// and left out), client-auth policy, client CA pool (an item without
// certificates is a warning), the pinned check when clients are pinned, and
// the custom settings. Fails, after those warnings, first for custom settings
// that checkCustom refuses (with its error), then when no certificate is
// left.
Result<TLSContext> buildServerContext(const ServerSettings& settings, const Reporter& reporter);

}  // namespace qm
