/*
 * Picks Asio's read or write wait and returns its awaitable directly, without awaiting it.
 */
#include "engine/socket_wait.hpp"

#include "engine/coro.hpp"

namespace qm {

asio::awaitable<std::tuple<std::error_code>> waitUntil(asio::ip::tcp::socket& socket,
                                                       Readiness ready,
                                                       WriteStallListener* stallListener) {
  if (ready == Readiness::Readable) {
    return socket.async_wait(asio::socket_base::wait_read, useTuple);
  }
  // Runs during the call itself, before the caller awaits the result; a wait for reading never
  // gets here.
  if (stallListener != nullptr) stallListener->writeStalled();
  return socket.async_wait(asio::socket_base::wait_write, useTuple);
}

}  // namespace qm
