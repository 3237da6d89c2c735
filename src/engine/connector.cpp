#include "engine/connector.hpp"

#include <string_view>
#include <type_traits>

#include "engine/dial.hpp"
#include "engine/relay.hpp"
#include "engine/tls_dial.hpp"

namespace qm {
namespace {

constexpr std::string_view kDialFailed = "Failed to dial to backend server: %s.";

// Reports a failed dial: the one warning a connection can give.
template <class Backend>
bool dialFailed(const Result<Backend>& backend, const Tunnel& tunnel, const Reporter& reporter) {
  if (backend) return false;  // the tunnel's name is built only for the warning
  return reporter.warnIf(backend, kDialFailed, {tunnel.Name()});
}

Deadline deadlineAfter(const std::optional<std::chrono::seconds>& limit) {
  if (!limit) return std::nullopt;
  return Clock::now() + *limit;
}

template <class Client>
asio::awaitable<void> serve(Client client, std::shared_ptr<const Tunnel> tunnel,
                            ConnectionLimits limits, ConnectionTicket ticket, Reporter reporter) {
  if constexpr (std::is_same_v<Client, TlsStream>) {
    // Nothing is reported: a client that fails its handshake is not worth a
    // line, and anyone could fill the log with them.
    const Deadline limit = deadlineAfter(limits.handshake);
    if (Status shaken = co_await client.handshakeWithin(limit); !shaken) {
      client.close();
      co_return;
    }
  }
  const TCPConnect& connect = tunnel->Connect;
  const Deadline deadline = dialDeadline(connect.Timeout);
  if (connect.ConnectTLS) {
    Result<TlsStream> backend = co_await dialTls(*tunnel, deadline, reporter);
    if (dialFailed(backend, *tunnel, reporter)) {
      client.close();
      co_return;
    }
    co_await pipeAndClose(std::move(client), std::move(*backend), limits.watch, std::move(ticket));
    co_return;
  }
  auto backend =
      co_await dialTcp(joinHostPort(connect.Addr, connect.Port), deadline, connect.keepalive());
  if (dialFailed(backend, *tunnel, reporter)) {
    client.close();
    co_return;
  }
  co_await pipeAndClose(std::move(client), PlainStream(std::move(*backend)), limits.watch,
                        std::move(ticket));
}

}  // namespace

asio::awaitable<void> handleConn(PlainStream client, std::shared_ptr<const Tunnel> tunnel,
                                 ConnectionLimits limits, ConnectionTicket ticket,
                                 Reporter reporter) {
  return serve(std::move(client), std::move(tunnel), limits, std::move(ticket),
               std::move(reporter));
}

asio::awaitable<void> handleConn(TlsStream client, std::shared_ptr<const Tunnel> tunnel,
                                 ConnectionLimits limits, ConnectionTicket ticket,
                                 Reporter reporter) {
  return serve(std::move(client), std::move(tunnel), limits, std::move(ticket),
               std::move(reporter));
}

}  // namespace qm
