#pragma once
// The local control channel of a running process: a Unix stream socket with an
// abstract name (no file to leave behind, none to protect), whose peers the
// kernel identifies (SO_PEERCRED). Abstract names have no access rights, so
// both ends check who the other one is before anything else passes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "console/error.hpp"
#include "sys/unique_fd.hpp"

namespace qm {

// Who a connected peer is. For the connecting side it is the process that
// called listen(), as it was then. Asked of a listening socket itself, it is
// that same record: a process that inherited the socket from the one that
// listened learns who that was, whatever user it runs as now.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A close-on-exec stream socket bound to the abstract `name` (given without
// the leading NUL byte) but not listening: connections to it are refused until
// listenControl. "address in use" (EADDRINUSE) when another socket holds it.
Result<UniqueFd> bindControl(std::string_view name);

Status listenControl(int fd);

// The abstract name `fd` is bound to, when it is a Unix stream socket bound to
// one; otherwise nothing.
std::optional<std::string> abstractName(int fd);

// A close-on-exec stream socket connected to the abstract `name`.
Result<UniqueFd> connectControl(std::string_view name);

Result<PeerCredentials> peerCredentials(int fd);

// Whether a peer running as `peer` may be trusted by (or control) a process
// that expects `expected`: only the superuser or that very user.
bool trustedPeer(uid_t peer, uid_t expected);

}  // namespace qm
