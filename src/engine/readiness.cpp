#include "engine/readiness.hpp"

#include <poll.h>

#include "engine/coro.hpp"

namespace qm {

asio::awaitable<std::error_code> waitReadable(asio::ip::tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, useTuple);
  co_return ec;
}

bool peerHasEnded(int fd) {
  pollfd probe{fd, POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) <= 0) return false;
  return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace qm
