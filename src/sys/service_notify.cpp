/*
 * Tells the service manager about state changes, one unconnected datagram for each call.
 * notifyService opens a fresh socket every time and keeps nothing between calls; reloadingState
 * only builds a text that can be passed to it.
 */
#include "sys/service_notify.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "sys/unique_fd.hpp"
#include "sys/unix_address.hpp"

namespace qm {

Status notifyService(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  // vsock addresses are not used for the services this program runs as.
  if (*env != '/' && *env != '@')
    return fail("unsupported NOTIFY_SOCKET address " + std::string(env));
  auto address = unixAddress(env);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return failErrno("socket", errno);
  ssize_t sent;
  do {
    // A datagram goes out whole or not at all, so only an interrupted call needs repeating, with
    // no handling of partial writes.
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, address->get(),
                    address->length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failErrno("send to " + std::string(env), errno);
  return {};
}

std::string reloadingState() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying, so a 32-bit tv_sec can't overflow. 12 s and 345678 ns give
  // 12000345.
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace qm
