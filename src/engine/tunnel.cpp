#include "engine/tunnel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <string_view>

#include "config/tls_settings.hpp"
#include "console/messages.hpp"
#include "engine/accept_backoff.hpp"
#include "engine/connector.hpp"
#include "engine/coro.hpp"
#include "engine/listener.hpp"
#include "engine/socket_tuning.hpp"
#include "engine/stop.hpp"
#include "tls/client_context.hpp"
#include "tls/custom.hpp"
#include "tls/server_context.hpp"

namespace qm {

std::atomic<int> activeTunnels{0};
std::atomic<int> unsettledTunnels{0};

namespace {

using asio::ip::tcp;

constexpr std::string_view kStartFailed = "Failed to start tunnel: %s.";
constexpr std::string_view kAcceptFailed = "Failed to build connect from client: %s.";

// A tunnel whose listener did not start: one warning, and the end of the
// process when no tunnel is left. The test is made on the value this
// decrement produced, so exactly one failing tunnel sees zero.
void countOut(const Tunnel& tunnel, const Error& error, const Reporter& reporter) {
  reporter.warnIf(&error, kStartFailed, {tunnel.Name()});
  if (activeTunnels.fetch_sub(1) == 1) {
    OutputError(true, kExitSystem, reporter.mono(), kNoTunnelsActivated);
  }
}

// A tunnel whose listener is bound or has failed. The one that settles last
// reports the start, when a tunnel listens: so the success note comes after
// every failed tunnel's warning and means that the listeners are up. (When
// none listens, the last failure has ended the process already.)
void settle(const Reporter& reporter) {
  if (unsettledTunnels.fetch_sub(1) == 1 && activeTunnels.load() > 0) {
    reporter.success(kStartSuccess);
  }
}

// Custom settings that checkCustom refuses end the start-up (code 2), as
// any other invalid configuration does.
void endIfInvalid(const Status& custom, std::string_view format, const Tunnel& tunnel,
                  const Reporter& reporter) {
  if (custom) return;
  CheckError(custom, true, kExitConfigInvalid, reporter.mono(), format, {tunnel.Name()});
}

// What the accept loops of one tunnel share, for as long as any of them runs.
struct Listening {
  std::shared_ptr<const Tunnel> tunnel;
  std::optional<TLSContext> tls;
  Reporter reporter;
  ConnectionLimits limits;
  // The count of the tunnel's connections across all workers; only with a
  // connection limit.
  std::shared_ptr<ConnectionGate> gate;
};

// Starts a connection task for an accepted connection on the worker that
// accepted it. On a TLS listener it becomes a TLS server connection, whose
// handshake is the task's first step.
Status startConnection(tcp::socket socket, const Listening& listening, ConnectionTicket ticket) {
  const auto executor = socket.get_executor();
  if (!listening.tls) {
    asio::co_spawn(executor,
                   handleConn(PlainStream(std::move(socket)), listening.tunnel, listening.limits,
                              std::move(ticket), listening.reporter),
                   asio::detached);
    return Status{};
  }
  Result<TlsStream> stream =
      TlsStream::open(std::move(socket), listening.tls->ctx.get(), TlsStream::Role::Server,
                      listening.tls->dynamicRecordSizing);
  if (!stream) return std::unexpected(stream.error());
  asio::co_spawn(executor,
                 handleConn(std::move(*stream), listening.tunnel, listening.limits,
                            std::move(ticket), listening.reporter),
                 asio::detached);
  return Status{};
}

// Accepts one connection and starts its task. At the tunnel's connection
// limit this first waits for a place, leaving new clients in the listen
// backlog meanwhile. Asio reports a shortage of memory by throwing; that is
// an accept failure like any other here.
asio::awaitable<Status> acceptOne(tcp::acceptor& acceptor, const Listening& listening) {
  GatePlace place;
  if (listening.gate) place = co_await listening.gate->enter();
  auto [ec, socket] = co_await acceptor.async_accept(useTuple);
  if (ec) co_return fail(ec.message(), ec.value());
  try {
    co_return startConnection(std::move(socket), listening,
                              ConnectionTicket{std::move(place), OpenConnection{}});
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor,
                                 std::shared_ptr<const Listening> listening) {
  asio::steady_timer pause(acceptor.get_executor());
  AcceptBackoff backoff;
  for (;;) {
    const Status accepted = co_await acceptOne(acceptor, *listening);
    if (accepted) {
      backoff.reset();
      continue;
    }
    // A stop shuts the listener down, which fails every accept on it.
    if (stopping()) co_return;
    listening->reporter.warnIf(accepted, kAcceptFailed, {listening->tunnel->Name()});
    pause.expires_after(backoff.next());
    co_await pause.async_wait(useTuple);
  }
}

// Every worker accepts on its own descriptor of the listening socket, so a
// connection starts and stays on the worker that took it (no hand-off
// between threads), and a busy worker leaves new connections to idle ones.
// This starts the loops of the workers other than `own`'s; a worker that
// cannot have a descriptor leaves its share to the others.
void spreadAcceptLoops(tcp::acceptor& own, const std::shared_ptr<const Listening>& listening,
                       WorkerPool& workers) {
  const auto& ownContext = asio::query(own.get_executor(), asio::execution::context);
  std::error_code ec;
  const tcp::endpoint local = own.local_endpoint(ec);
  if (ec) return;
  for (size_t i = 0; i < workers.size(); ++i) {
    asio::io_context& worker = workers.at(i);
    if (&worker == &ownContext) continue;
    const int fd = ::fcntl(own.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) continue;
    tcp::acceptor acceptor(worker);
    acceptor.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(worker, acceptLoop(std::move(acceptor), listening), asio::detached);
  }
}

// The tunnel task proper: returns when the listener did not start. Once the
// listener is bound, sets `bound` and settles.
asio::awaitable<void> runTunnel(const Tunnel& tunnel, WorkerPool& workers, const Reporter& reporter,
                                bool& bound) {
  const std::string addrText = joinHostPort(tunnel.Listen.Addr, tunnel.Listen.Port);
  if (tunnel.Connect.ConnectTLS) {
    endIfInvalid(checkCustom(tunnel.Connect.Custom, false), kConnectCustomInvalid, tunnel,
                 reporter);
  }
  const ConnectionLimits limits = connectionLimits(tunnel.Listen);
  std::shared_ptr<ConnectionGate> gate;
  if (limits.maxConnections) gate = std::make_shared<ConnectionGate>(*limits.maxConnections);
  auto listening = std::make_shared<Listening>(Listening{
      std::make_shared<const Tunnel>(tunnel), std::nullopt, reporter, limits, std::move(gate)});
  if (!tunnel.Listen.Certs.empty()) {
    Result<TLSContext> built = buildServerContext(listenTlsSettings(tunnel), reporter);
    if (!built) {
      // The build's warnings come first; then, when the custom settings are
      // why it failed, the start-up ends.
      endIfInvalid(checkCustom(tunnel.Listen.Custom, true), kListenCustomInvalid, tunnel, reporter);
      countOut(tunnel, built.error(), reporter);
      co_return;
    }
    listening->tls = std::move(*built);
  }
  Result<tcp::acceptor> acceptor = co_await listenOn(addrText);
  if (!acceptor) {
    countOut(tunnel, acceptor.error(), reporter);
    co_return;
  }
  // Accepted connections inherit the listener's socket options.
  tuneSocket(acceptor->native_handle(), tunnel.Listen.keepalive());
  registerListener(acceptor->native_handle());
  bound = true;
  settle(reporter);
  spreadAcceptLoops(*acceptor, listening, workers);
  co_await acceptLoop(std::move(*acceptor), listening);
}

}  // namespace

asio::awaitable<void> initTunnel(Tunnel tunnel, WorkerPool& workers, Reporter reporter) {
  // Asio reports resource shortages (no thread for a look-up, no memory)
  // by throwing; the tunnel then ends like a listener that did not start.
  bool bound = false;
  try {
    co_await runTunnel(tunnel, workers, reporter, bound);
  } catch (const std::exception& e) {
    countOut(tunnel, Error{e.what()}, reporter);
  }
  if (!bound) settle(reporter);
}

}  // namespace qm
