#pragma once
// Dialling a backend as a TLS client: the TCP connection and the TLS
// handshake share one time limit.

#include <asio/awaitable.hpp>
#include <string_view>

#include "config/records.hpp"
#include "console/error.hpp"
#include "console/reporter.hpp"
#include "engine/coro.hpp"
#include "engine/tls_stream.hpp"

namespace qm {

// Builds the client TLS context of `tunnel`'s connect side (its warnings go
// to `reporter`), connects, writes `preface` (a PROXY header; empty: none)
// and completes the handshake, all before `deadline`.
asio::awaitable<Result<TlsStream>> dialTls(const Tunnel& tunnel, Deadline deadline,
                                           const Reporter& reporter, std::string_view preface = {});

}  // namespace qm
