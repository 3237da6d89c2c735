#pragma once
// The body of a connection task: dial the tunnel's backend, then relay.

#include <asio/awaitable.hpp>
#include <memory>

#include "config/records.hpp"
#include "console/reporter.hpp"
#include "engine/plain_stream.hpp"
#include "engine/tls_stream.hpp"

namespace qm {

// Dials the backend of `tunnel` within the connect side's time limit and
// relays `client` to it. A failed dial is reported to `reporter` as one
// warning and the client connection is closed. The record is shared read-only by all
// connections of a tunnel (it may carry large PEM texts; nothing changes it).
asio::awaitable<void> handleConn(PlainStream client, std::shared_ptr<const Tunnel> tunnel,
                                 Reporter reporter);
asio::awaitable<void> handleConn(TlsStream client, std::shared_ptr<const Tunnel> tunnel,
                                 Reporter reporter);

}  // namespace qm
