#pragma once
// The relay: joins an accepted client connection with its backend connection.

#include <chrono>
#include <optional>

#include "engine/plain_stream.hpp"
#include "engine/ticket.hpp"
#include "engine/tls_stream.hpp"
#include "engine/watchdog.hpp"

namespace qm {

struct PairSettings {
  WatchLimits watch;
  // TCP keep-alive for the dialled backend connection; nullopt: none.
  std::optional<std::chrono::seconds> backendKeepalive;
};

// Copies both directions at once. When one direction ends cleanly (end of
// stream, close_notify), the end is passed on to the other connection
// (shutdown of its sending side, or close_notify) and the other direction
// goes on until it ends too; then both connections are closed. A failure in
// either direction (a reset, a failed write, a TLS session cut without
// close_notify) cuts both connections at once as an abort: a TCP reset, and
// no close_notify. `settings.watch` bound the pair's silence (see
// WatchLimits); `settings.backendKeepalive` is switched on for the backend
// connection a second in (callASecondLater).
// The relay runs as tasks of its own on the client connection's worker
// (where the call must be made) and the call returns at once: the task that
// accepted and dialled ends, and its memory with it, while the pair lives on.
// The pair, and with it `ticket`, lives until both directions are done.
// Nothing is reported.
void pipeAndClose(PlainStream client, PlainStream backend, PairSettings settings,
                  ConnectionTicket ticket);
void pipeAndClose(PlainStream client, TlsStream backend, PairSettings settings,
                  ConnectionTicket ticket);
void pipeAndClose(TlsStream client, PlainStream backend, PairSettings settings,
                  ConnectionTicket ticket);
void pipeAndClose(TlsStream client, TlsStream backend, PairSettings settings,
                  ConnectionTicket ticket);

}  // namespace qm
