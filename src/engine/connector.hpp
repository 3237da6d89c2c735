#pragma once
// The body of a connection task: the client's PROXY header when the listener
// takes one, on a TLS listener the client's handshake, then the dial of the
// tunnel's backend (which gets a PROXY header first when the tunnel sends
// one), then the relay.

#include <asio/awaitable.hpp>
#include <memory>

#include "config/records.hpp"
#include "console/reporter.hpp"
#include "engine/limits.hpp"
#include "engine/plain_stream.hpp"
#include "engine/proxy_modes.hpp"
#include "engine/ticket.hpp"
#include "engine/tls_stream.hpp"

namespace qm {

// Dials the backend of `tunnel` within the connect side's time limit and
// relays `client` to it. A failed dial is reported to `reporter` as one
// warning and the client connection is closed. A TLS client must complete
// its handshake (its certificate checks included) within
// `limits.handshake` before the backend is dialled; one that fails or runs
// out of time is closed without a word, and the backend never sees it; so is
// a client without the PROXY header `proxy.receive` asks for, which shares
// the handshake's time limit. A header the backend gets names the client's
// address (or the one the received header claimed) and the listener's. The
// record is shared read-only by all connections of a tunnel (it may carry
// large PEM texts; nothing changes it). `ticket` is held until the
// connection ends.
asio::awaitable<void> handleConn(PlainStream client, std::shared_ptr<const Tunnel> tunnel,
                                 ConnectionLimits limits, ProxyModes proxy, ConnectionTicket ticket,
                                 Reporter reporter);
asio::awaitable<void> handleConn(TlsStream client, std::shared_ptr<const Tunnel> tunnel,
                                 ConnectionLimits limits, ProxyModes proxy, ConnectionTicket ticket,
                                 Reporter reporter);

}  // namespace qm
