#include "sys/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>

#include "sys/unique_fd.hpp"

namespace qm {
namespace {

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// A path is used as it is; '@' stands for the leading NUL byte of an abstract
// name, whose length is exact (no terminating NUL). Other forms (vsock) are
// not used for the services this program runs as.
Result<UnixAddress> notifyAddress(std::string_view text) {
  UnixAddress out;
  out.addr.sun_family = AF_UNIX;
  if (text.front() != '/' && text.front() != '@') {
    return fail("unsupported NOTIFY_SOCKET address " + std::string(text));
  }
  if (text.size() >= sizeof out.addr.sun_path) {
    return fail("NOTIFY_SOCKET address too long: " + std::string(text));
  }
  text.copy(out.addr.sun_path, text.size());
  if (text.front() == '@') out.addr.sun_path[0] = '\0';
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() +
                                      (text.front() == '/' ? 1 : 0));
  return out;
}

}  // namespace

Status notifyService(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  auto address = notifyAddress(env);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return failErrno("socket", errno);
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address->addr), address->length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failErrno("send to " + std::string(env), errno);
  return {};
}

std::string reloadingState() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace qm
