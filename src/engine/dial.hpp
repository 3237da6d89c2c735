#pragma once
// Dialling a backend over TCP within one time limit.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "console/error.hpp"
#include "engine/coro.hpp"

namespace qm {

// The time limit of a connect side's `timeout` seconds, from now: none for
// 0, one that has already passed for a negative value.
Deadline dialDeadline(int32_t timeoutSeconds);

// Connects to `addrText` ("host:port" or "[host]:port"). A host name is
// resolved without blocking the worker; its addresses are tried in turn
// until one accepts. Resolving and connecting share `deadline`. The socket
// is tuned (tuneSocket) before it connects, without keep-alive: the relay
// switches that on later (callASecondLater).
asio::awaitable<Result<asio::ip::tcp::socket>> dialTcp(const std::string& addrText,
                                                       Deadline deadline);

}  // namespace qm
