#pragma once
// One worker's accept loop on one listener. Every worker accepts on its own
// descriptor of the listening socket, so a connection starts and stays on the
// worker that took it (no hand-off between threads), and a busy worker leaves
// new connections to idle ones.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "engine/tunnel_plan.hpp"

namespace qm {

// What one worker's loop reads. It belongs to that worker: the plan is read
// and swapped, and the acceptor closed, only on it (hand those steps to it
// with asio::post), so the loop takes no lock.
struct WorkerAcceptor {
  explicit WorkerAcceptor(asio::io_context& worker) : acceptor(worker) {}

  asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<const TunnelPlan> plan;  // what new connections are accepted under
  bool closed = false;                     // the listener was removed
  // The address it is bound to, read once for the connection log.
  std::optional<asio::ip::tcp::endpoint> bound;
};

// Accepts connections until the acceptor is closed or the process stops,
// each served by its own task under the plan of the moment.
asio::awaitable<void> acceptLoop(std::shared_ptr<WorkerAcceptor> own);

}  // namespace qm
