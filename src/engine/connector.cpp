#include "engine/connector.hpp"

#include <string_view>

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

template <class Client>
asio::awaitable<void> serve(Client client, std::shared_ptr<const Tunnel> tunnel,
                            Reporter reporter) {
  const TCPConnect& connect = tunnel->Connect;
  const Deadline deadline = dialDeadline(connect.Timeout);
  if (connect.ConnectTLS) {
    Result<TlsStream> backend = co_await dialTls(*tunnel, deadline, reporter);
    if (dialFailed(backend, *tunnel, reporter)) {
      client.close();
      co_return;
    }
    co_await pipeAndClose(std::move(client), std::move(*backend));
    co_return;
  }
  auto backend = co_await dialTcp(joinHostPort(connect.Addr, connect.Port), deadline);
  if (dialFailed(backend, *tunnel, reporter)) {
    client.close();
    co_return;
  }
  co_await pipeAndClose(std::move(client), PlainStream(std::move(*backend)));
}

}  // namespace

asio::awaitable<void> handleConn(PlainStream client, std::shared_ptr<const Tunnel> tunnel,
                                 Reporter reporter) {
  return serve(std::move(client), std::move(tunnel), std::move(reporter));
}

asio::awaitable<void> handleConn(TlsStream client, std::shared_ptr<const Tunnel> tunnel,
                                 Reporter reporter) {
  return serve(std::move(client), std::move(tunnel), std::move(reporter));
}

}  // namespace qm
