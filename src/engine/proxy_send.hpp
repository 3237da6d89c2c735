#pragma once
// Writing the PROXY protocol header that tells a backend whom a connection is
// relayed for.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "console/error.hpp"
#include "engine/coro.hpp"
#include "proxy/header.hpp"
#include "tls/connection_facts.hpp"

namespace qm {

// The endpoint of a socket address as a header writes it.
proxy::Endpoint endpointOf(const asio::ip::tcp::endpoint& endpoint);

// The header of `version` for a client at `source` that reached `destination`.
// Version 2 carries the client's TLS facts when there are any: ALPN, the
// server name as AUTHORITY and an SSL field (client flags, verify result,
// version, cipher and the client certificate's CN).
std::string proxyHeader(proxy::Version version, const proxy::Endpoint& source,
                        const proxy::Endpoint& destination, const std::optional<TlsFacts>& tls);

// Writes `header` on the freshly connected `socket` before `deadline`; the
// kernel takes a header this small in one write. `joinNext` is for a caller
// that writes more on the socket at once, without waiting (the client's bytes
// that have already arrived, a TLS client hello): the kernel then holds the
// header back so that it leaves in one segment with them, which spares the
// backend a wake-up. The kernel sends held bytes only with later ones.
asio::awaitable<Status> sendProxyHeader(asio::ip::tcp::socket& socket, std::string_view header,
                                        const Deadline& deadline, bool joinNext);

}  // namespace qm
