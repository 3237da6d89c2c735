#pragma once
// Waiting for a socket to become readable without the cost of re-arming it.
// Asio's async_wait re-registers the descriptor with epoll on every call; a
// one-byte peek goes through Asio's speculative read path instead, which
// waits on the registration the socket already has.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

namespace qm {

// Waits until a read on `socket` would not block, and returns what a peek
// found there: no error for a byte, asio::error::eof for the end of the
// stream, a connection error, or operation_aborted when the socket was closed
// or the wait cancelled.
asio::awaitable<std::error_code> waitReadable(asio::ip::tcp::socket& socket);

// Whether the peer of `fd` has ended its side (its end of stream or a reset
// has arrived), also while bytes sent before that end are still unread.
// Does not wait.
bool peerHasEnded(int fd);

}  // namespace qm
