#include "engine/tunnel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <string_view>

#include "console/messages.hpp"
#include "engine/accept_backoff.hpp"
#include "engine/connector.hpp"
#include "engine/coro.hpp"
#include "engine/listener.hpp"
#include "tls/server_context.hpp"

namespace qm {

std::atomic<int> activeTunnels{0};

namespace {

using asio::ip::tcp;

constexpr std::string_view kStartFailed = "Failed to start tunnel: %s.";
constexpr std::string_view kAcceptFailed = "Failed to build connect from client: %s.";

// A tunnel whose listener did not start: one warning, and the end of the
// process when no tunnel is left. The test is made on the value this
// decrement produced, so exactly one failing tunnel sees zero.
void countOut(const Tunnel& tunnel, const Error& error, bool mono) {
  CheckError(&error, false, kWarning, mono, kStartFailed, {tunnel.Name()});
  if (activeTunnels.fetch_sub(1) == 1) OutputError(true, kExitSystem, mono, kNoTunnelsActivated);
}

// Hands an accepted connection to a new connection task on its worker. On
// a TLS listener it becomes a TLS server connection whose handshake waits for
// the relay's first read or write.
void startConnection(tcp::socket socket, const TLSContext* tls,
                     const std::shared_ptr<const Tunnel>& tunnel, bool mono) {
  const auto executor = socket.get_executor();
  if (tls == nullptr) {
    asio::co_spawn(executor, handleConn(PlainStream(std::move(socket)), tunnel, mono),
                   asio::detached);
    return;
  }
  Result<TlsStream> stream = TlsStream::open(std::move(socket), tls->ctx.get(),
                                             TlsStream::Role::Server, tls->dynamicRecordSizing);
  if (CheckError(stream, false, kWarning, mono, kAcceptFailed, {tunnel->Name()})) return;
  asio::co_spawn(executor, handleConn(std::move(*stream), tunnel, mono), asio::detached);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Tunnel& tunnel,
                                 const TLSContext* tls, WorkerPool& workers, bool mono) {
  const auto shared = std::make_shared<const Tunnel>(tunnel);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  AcceptBackoff backoff;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(workers.next(), useTuple);
    if (ec) {
      const Error error{ec.message(), ec.value()};
      CheckError(&error, false, kWarning, mono, kAcceptFailed, {tunnel.Name()});
      pause.expires_after(backoff.next());
      co_await pause.async_wait(useTuple);
      continue;
    }
    backoff.reset();
    startConnection(tcp::socket(std::move(socket)), tls, shared, mono);
  }
}

// The tunnel task proper: returns when the listener did not start.
asio::awaitable<void> runTunnel(const Tunnel& tunnel, WorkerPool& workers, bool mono) {
  const std::string addrText = joinHostPort(tunnel.Listen.Addr, tunnel.Listen.Port);
  checkConnectCustom(tunnel, mono);
  std::optional<TLSContext> serverTls;
  if (!tunnel.Listen.Certs.empty()) {
    Result<TLSContext> built = buildServerContext(tunnel, mono);
    if (!built) {
      countOut(tunnel, built.error(), mono);
      co_return;
    }
    serverTls = std::move(*built);
  }
  Result<tcp::acceptor> acceptor = co_await listenOn(addrText);
  if (!acceptor) {
    countOut(tunnel, acceptor.error(), mono);
    co_return;
  }
  co_await acceptLoop(*acceptor, tunnel, serverTls ? &*serverTls : nullptr, workers, mono);
}

}  // namespace

asio::awaitable<void> initTunnel(Tunnel tunnel, WorkerPool& workers, bool mono) {
  // Asio reports resource shortages (no thread for a look-up, no memory)
  // by throwing; the tunnel then ends like a listener that did not start.
  try {
    co_await runTunnel(tunnel, workers, mono);
  } catch (const std::exception& e) {
    countOut(tunnel, Error{e.what()}, mono);
  }
}

}  // namespace qm
