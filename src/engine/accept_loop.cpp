#include "engine/accept_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <string_view>

#include "engine/accept_backoff.hpp"
#include "engine/connector.hpp"
#include "engine/coro.hpp"
#include "engine/reactor_records.hpp"
#include "engine/record_notes.hpp"
#include "engine/stop.hpp"

namespace qm {
namespace {

using asio::ip::tcp;

constexpr std::string_view kAcceptFailed = "Failed to build connect from client: %s.";

std::atomic<uint64_t> lastConnectionId{0};

// The record of a connection from `peer` just accepted, when the tunnel has
// a sink. The listener's address is asked of the connection only when the
// listener is bound to every address.
ConnectionLife connectionLife(const tcp::socket& socket, const tcp::endpoint& peer,
                              WorkerAcceptor& own) {
  const TunnelPlan& plan = *own.plan;
  if (!plan.events) return {};
  plan.events->accepted();
  auto record = std::make_unique<ConnectionRecord>();
  record->id = lastConnectionId.fetch_add(1, std::memory_order_relaxed) + 1;
  record->accepted = Clock::now();
  record->client = peerAddressOf(peer);
  std::error_code ec;
  if (!own.bound) own.bound = own.acceptor.local_endpoint(ec);
  record->listener =
      peerAddressOf(own.bound->address().is_unspecified() ? socket.local_endpoint(ec) : *own.bound);
  return ConnectionLife(plan.events, std::move(record));
}

// Starts a connection task for an accepted connection on the worker that
// accepted it. On a TLS listener it becomes a TLS server connection, whose
// handshake is the task's first step.
Status startConnection(tcp::socket socket, const TunnelPlan& plan, ConnectionTicket ticket) {
  const auto executor = socket.get_executor();
  if (!plan.tls) {
    asio::co_spawn(executor,
                   handleConn(PlainStream(std::move(socket)), plan.tunnel, plan.limits, plan.proxy,
                              std::move(ticket), plan.reporter),
                   asio::detached);
    return Status{};
  }
  Result<TlsStream> stream =
      TlsStream::open(std::move(socket), plan.tls->ctx.get(), TlsStream::Role::Server,
                      plan.tls->dynamicRecordSizing);
  if (!stream) return std::unexpected(stream.error());
  asio::co_spawn(executor,
                 handleConn(std::move(*stream), plan.tunnel, plan.limits, plan.proxy,
                            std::move(ticket), plan.reporter),
                 asio::detached);
  return Status{};
}

// Accepts one connection and starts its task under the plan current when it
// arrives. At the tunnel's connection limit this first waits for a place,
// leaving new clients in the listen backlog meanwhile. Asio reports a
// shortage of memory by throwing; that is an accept failure like any other.
asio::awaitable<Status> acceptOne(WorkerAcceptor& own) {
  GatePlace place;
  if (const auto gate = own.plan->gate) place = co_await gate->enter();
  reserveReactorRecords(own.acceptor.get_executor());
  tcp::endpoint peer;
  auto [ec, socket] = co_await own.acceptor.async_accept(peer, useTuple);
  if (ec) co_return fail(ec.message(), ec.value());
  try {
    ConnectionLife life = connectionLife(socket, peer, own);
    co_return startConnection(
        std::move(socket), *own.plan,
        ConnectionTicket{std::move(place), OpenConnection{}, std::move(life)});
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace

asio::awaitable<void> acceptLoop(std::shared_ptr<WorkerAcceptor> own) {
  asio::steady_timer pause(own->acceptor.get_executor());
  AcceptBackoff backoff;
  for (;;) {
    const Status accepted = co_await acceptOne(*own);
    if (accepted) {
      backoff.reset();
      continue;
    }
    // A stop shuts the listener down and a reload that removes it closes it;
    // either fails every accept on it.
    if (own->closed || stopping()) co_return;
    own->plan->reporter.warnIf(accepted, kAcceptFailed, {own->plan->tunnel->Name()});
    pause.expires_after(backoff.next());
    co_await pause.async_wait(useTuple);
  }
}

}  // namespace qm
