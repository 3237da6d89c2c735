#pragma once
// The relay: joins an accepted client connection with its backend connection.

#include <asio/awaitable.hpp>

#include "engine/plain_stream.hpp"
#include "engine/tls_stream.hpp"

namespace qm {

// Copies both directions at once. As soon as either direction ends (end of
// stream, error, failed handshake), closes the backend connection, then the
// client connection, and returns. Nothing is reported. There is no half-close:
// the end of one direction ends both.
asio::awaitable<void> pipeAndClose(PlainStream client, PlainStream backend);
asio::awaitable<void> pipeAndClose(PlainStream client, TlsStream backend);
asio::awaitable<void> pipeAndClose(TlsStream client, PlainStream backend);
asio::awaitable<void> pipeAndClose(TlsStream client, TlsStream backend);

}  // namespace qm
