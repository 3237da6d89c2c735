#pragma once
// Dialling a backend as a TLS client: the TCP connection and the TLS
// handshake share one time limit.

#include <asio/awaitable.hpp>

#include "config/records.hpp"
#include "console/error.hpp"
#include "console/reporter.hpp"
#include "engine/coro.hpp"
#include "engine/tls_stream.hpp"

namespace qm {

// Builds the client TLS context of `tunnel`'s connect side (its warnings go
// to `reporter`), connects and completes the handshake before `deadline`.
asio::awaitable<Result<TlsStream>> dialTls(const Tunnel& tunnel, Deadline deadline,
                                           const Reporter& reporter);

}  // namespace qm
