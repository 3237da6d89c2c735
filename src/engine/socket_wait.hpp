#pragma once
// Waiting for a stream's socket to become ready, after a call on it would
// have blocked: the one wait both stream types share.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>
#include <tuple>

#include "engine/attempt.hpp"
#include "engine/write_stall.hpp"

namespace qm {

// Waits until `socket` is `ready`: the wait's own error when the connection
// was closed meanwhile. A wait for room tells `stallListener` (if any)
// first. Not a coroutine of its own, so a waiting direction keeps no frame
// for it; Asio re-arms the registration (one system call), where a peek
// first would cost another one.
asio::awaitable<std::tuple<std::error_code>> waitUntil(asio::ip::tcp::socket& socket,
                                                       Readiness ready,
                                                       WriteStallListener* stallListener);

}  // namespace qm
