#pragma once
// The control channel of a running process, as the launch sees it: a socket
// named after the configuration file, bound before the tunnels start, and
// handed to the daemon process as its descriptor 3.

#include <optional>
#include <string>
#include <string_view>

#include "console/error.hpp"
#include "sys/unique_fd.hpp"

namespace qm {

// Where the daemon process finds the channel its launcher bound.
inline constexpr int kInheritedControlFd = 3;

// "quillmere/" and the hexadecimal SHA-256 of the absolute, cleaned path: one
// name per configuration file, of fixed length whatever the path.
std::string controlSocketName(std::string_view absoluteConfigPath);

// The channel's name for the configuration file at `configPath` (relative to
// the working directory when not absolute).
Result<std::string> controlSocketNameFor(const std::string& configPath);

// Binds the channel of `configPath` and listens on it, so that nobody else
// can take the name while the tunnels start. The socket keeps the
// credentials of this process (see PeerCredentials): the process that serves
// the channel trusts its starter and root, and clients see who started it.
Result<UniqueFd> listenControlChannel(const std::string& configPath);

// The daemon side: descriptor 3 when it is a channel its launcher bound (a
// Unix stream socket whose abstract name has our prefix); nothing otherwise,
// and then descriptor 3 is left alone.
std::optional<UniqueFd> adoptInheritedControlChannel();

}  // namespace qm
