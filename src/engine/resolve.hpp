#pragma once
// Turning a host into the addresses to listen on or connect to.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <vector>

#include "console/error.hpp"
#include "engine/coro.hpp"
#include "engine/host_port.hpp"

namespace qm {

// The addresses of `target` in the resolver's order. An address literal
// needs no look-up; an empty host is the local system (127.0.0.1, then
// ::1). A look-up still running at `deadline` is abandoned with a time-out.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolveEndpoints(
    const HostPort& target, Deadline deadline);

}  // namespace qm
