#pragma once
// Reading the PROXY protocol header a connection starts with.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "console/error.hpp"
#include "engine/coro.hpp"
#include "proxy/header.hpp"
#include "proxy/parse.hpp"

namespace qm {

// Reads the header at the start of `socket` that `accept` allows, before
// `deadline` (none: no limit). Exactly the header's bytes are taken off the
// socket: whatever follows (a TLS client hello, say) stays for the next
// reader, which may read the socket directly. Fails for a malformed or
// oversized header, a connection that ends first, and the deadline.
asio::awaitable<Result<proxy::Header>> receiveProxyHeader(asio::ip::tcp::socket& socket,
                                                          proxy::Accept accept,
                                                          const Deadline& deadline);

}  // namespace qm
