#pragma once
// Waiting for a socket to become readable, and asking whether its peer left.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

namespace qm {

// Waits until `socket`, whose last read would have blocked, has something to
// read: bytes, the end of the stream or an error, which the next read
// reports. Asio re-arms the registration (one system call); a peek first
// would cost another one, as the socket is known to be empty. Returns
// operation_aborted when the socket was closed or the wait cancelled.
asio::awaitable<std::error_code> waitReadable(asio::ip::tcp::socket& socket);

// Whether the peer of `fd` has ended its side (its end of stream or a reset
// has arrived), also while bytes sent before that end are still unread.
// Does not wait.
bool peerHasEnded(int fd);

}  // namespace qm
