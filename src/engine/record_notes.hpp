#pragma once
// Filling a connection's record in from the sockets and TLS connections it
// has: what the connection log and the counters are told.

#include <asio/ip/tcp.hpp>

#include "console/error.hpp"
#include "engine/connection_record.hpp"
#include "engine/tls_stream.hpp"
#include "proxy/header.hpp"

namespace qm {

PeerAddress peerAddressOf(const asio::ip::tcp::endpoint& endpoint);
PeerAddress peerAddressOf(const proxy::Endpoint& endpoint);

// The client's PROXY header was missing, malformed or too large, or did not
// come before the time limit (`timedOut`).
void noteHeaderRefused(ConnectionRecord& record, const Error& error, bool timedOut);

// The client's TLS handshake failed with `error`, or ran out of time.
void noteHandshakeFailed(ConnectionRecord& record, TlsStream& client, const Error& error,
                         bool timedOut);

// The client's opening is done: its session's facts, on a TLS listener.
void noteOpened(ConnectionRecord& record, TlsStream& client);
void noteOpened(ConnectionRecord& record, const asio::ip::tcp::socket& client);

// The backend could not be dialled.
void noteDialFailed(ConnectionRecord& record, const Error& error);

// The backend connection is made.
void noteDialled(ConnectionRecord& record, const asio::ip::tcp::socket& backend);

}  // namespace qm
