#pragma once
// The set-up every relayed TCP connection gets, accepted or dialled alike.

#include <asio/ip/tcp.hpp>

namespace qm {

// Switches `socket` to non-blocking mode (the streams make non-blocking
// system calls and wait for readiness only when told to) and turns Nagle's
// delay off (bytes are forwarded as they arrive). What cannot be set is
// left as it was.
void tuneSocket(asio::ip::tcp::socket& socket);

}  // namespace qm
