#include "engine/socket_tuning.hpp"

namespace qm {

void tuneSocket(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  // A dialled socket is non-blocking already; asking again costs a system call.
  if (!socket.non_blocking()) socket.non_blocking(true, ignored);
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace qm
