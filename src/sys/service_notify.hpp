#pragma once
// State changes told to the service manager with systemd's notify protocol:
// one datagram of "KEY=value" lines to the Unix socket that NOTIFY_SOCKET
// names (a path, or an abstract name written with a leading '@').

#include <string>
#include <string_view>

#include "console/error.hpp"

namespace qm {

// Sends `state`, for example "READY=1" or "STATUS=2 tunnels". Without
// NOTIFY_SOCKET (unset or empty) it does nothing and succeeds.
Status notifyService(std::string_view state);

// "RELOADING=1" with the MONOTONIC_USEC line the manager needs to tell this
// reload from an earlier one.
std::string reloadingState();

}  // namespace qm
