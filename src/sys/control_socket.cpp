/*
 * Creates the two ends of the control channel and reads back who and what a socket is connected or
 * bound to. A server calls bindControl and then listenControl, so it can hold the name before it
 * takes connections; a client calls connectControl. Callers pass names without any prefix, and
 * shownName adds the "@" for unixAddress and for the error texts alike.
 */
#include "sys/control_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "sys/unix_address.hpp"

namespace qm {
namespace {

std::string shownName(std::string_view name) {
  return "@" + std::string(name);
}

Result<UniqueFd> streamSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failErrno("socket", errno);
  return fd;
}

}  // namespace

Result<UniqueFd> bindControl(std::string_view name) {
  auto address = unixAddress(shownName(name));
  if (!address) return std::unexpected(address.error());
  auto fd = streamSocket();
  if (!fd) return fd;
  // The exact length matters: every byte within it belongs to an abstract name, so a larger one
  // would bind a different name.
  if (::bind(fd->get(), address->get(), address->length) != 0) {
    return failErrno("bind " + shownName(name), errno);
  }
  return fd;
}

Status listenControl(int fd) {
  if (::listen(fd, 8) != 0) return failErrno("listen", errno);
  return {};
}

std::optional<std::string> abstractName(int fd) {
  int type = 0;
  socklen_t typeLength = sizeof type;
  // getsockname alone can't tell a stream socket from a datagram one, hence the type check first.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
    return std::nullopt;
  }
  sockaddr_un addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      addr.sun_family != AF_UNIX) {
    return std::nullopt;
  }
  const size_t pathLength = length - offsetof(sockaddr_un, sun_path);
  // An abstract name starts with a NUL byte. With sun_path at offset 2, the name "qm" gives length
  // 5 and pathLength 3, of which the last 2 bytes are returned; an unbound socket gives length 2
  // and stops here.
  if (length <= offsetof(sockaddr_un, sun_path) + 1 || addr.sun_path[0] != '\0') {
    return std::nullopt;
  }
  return std::string(addr.sun_path + 1, pathLength - 1);
}

Result<UniqueFd> connectControl(std::string_view name) {
  auto address = unixAddress(shownName(name));
  if (!address) return std::unexpected(address.error());
  auto fd = streamSocket();
  if (!fd) return fd;
  if (::connect(fd->get(), address->get(), address->length) != 0) {
    return failErrno("connect " + shownName(name), errno);
  }
  return fd;
}

Result<PeerCredentials> peerCredentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return failErrno("peer credentials", errno);
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool trustedPeer(uid_t peer, uid_t expected) {
  return peer == 0 || peer == expected;
}

}  // namespace qm
