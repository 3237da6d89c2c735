#include "engine/connector.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/dial.hpp"
#include "engine/proxy_receive.hpp"
#include "engine/proxy_send.hpp"
#include "engine/record_notes.hpp"
#include "engine/relay.hpp"
#include "engine/tls_dial.hpp"

// g++ 12 takes the sized delete of Asio's coroutine frames for a mismatch
// when it sees a coroutine's allocation and its release in one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm {
namespace {

constexpr std::string_view kDialFailed = "Failed to dial to backend server: %s.";

asio::ip::tcp::socket& socketOf(asio::ip::tcp::socket& socket) {
  return socket;
}
asio::ip::tcp::socket& socketOf(TlsStream& stream) {
  return stream.socket();
}

// Reports a failed dial: the one warning a connection can give. The record,
// when one is kept, learns how the dial went.
template <class Backend>
bool dialFailed(Result<Backend>& backend, const Tunnel& tunnel, const Reporter& reporter,
                ConnectionRecord* record) {
  if (backend) {
    if (record) noteDialled(*record, socketOf(*backend));
    return false;  // the tunnel's name is built only for the warning
  }
  if (record) noteDialFailed(*record, backend.error());
  return reporter.warnIf(backend, kDialFailed, {tunnel.Name()});
}

Deadline deadlineAfter(const std::optional<std::chrono::seconds>& limit) {
  if (!limit) return std::nullopt;
  return Clock::now() + *limit;
}

bool passed(const Deadline& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// The header for the backend: the client's address, or the one a received
// header claimed, and the listener's own address; nullopt when the client
// connection has gone meanwhile.
template <class Client>
std::optional<std::string> headerForBackend(Client& client, proxy::Version version,
                                            const std::optional<proxy::Header>& received) {
  std::error_code ec;
  const auto peer = client.socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  const auto local = client.socket().local_endpoint(ec);
  if (ec) return std::nullopt;
  const proxy::Endpoint source =
      received && received->claimsAddresses() ? received->source : endpointOf(peer);
  std::optional<TlsFacts> tls;
  if constexpr (std::is_same_v<Client, TlsStream>) tls = tlsFactsOf(client.ssl());
  return proxyHeader(version, source, endpointOf(local), tls);
}

// The client's opening: its PROXY header when the listener takes one, then
// on a TLS listener its handshake, both within the handshake's time limit.
// Returns the header for the backend (empty: none), or nullopt when the
// client is to be closed; no warning is given, since a client that fails here
// is not worth one and anyone could fill the messages with them. The record,
// when one is kept, learns how the opening went.
template <class Client>
asio::awaitable<std::optional<std::string>> openClient(Client& client,
                                                       const ConnectionLimits& limits,
                                                       const ProxyModes& proxy,
                                                       ConnectionRecord* record) {
  const Deadline opening = deadlineAfter(limits.handshake);
  std::optional<proxy::Header> received;
  if (proxy.receive) {
    auto header = co_await receiveProxyHeader(client.socket(), *proxy.receive, opening);
    if (!header) {
      if (record) noteHeaderRefused(*record, header.error(), passed(opening));
      co_return std::nullopt;
    }
    received = std::move(*header);
    if (record && received->claimsAddresses()) record->client = peerAddressOf(received->source);
  }
  if constexpr (std::is_same_v<Client, TlsStream>) {
    if (record) rememberSentAlerts(client.ssl());
    if (Status shaken = co_await client.handshakeWithin(opening); !shaken) {
      if (record) noteHandshakeFailed(*record, client, shaken.error(), passed(opening));
      co_return std::nullopt;
    }
    if (record) noteOpened(*record, client);
  } else {
    if (record) noteOpened(*record, client.socket());
  }
  if (!proxy.send) co_return std::string();
  co_return headerForBackend(client, *proxy.send, received);
}

// A TCP dial that writes `preface` (empty: nothing) first. The relay that
// follows writes what the client has already sent before it waits for
// anything, so the preface may wait for those bytes; it never waits for
// bytes still to come.
template <class Client>
asio::awaitable<Result<asio::ip::tcp::socket>> dialPlain(const TCPConnect& connect,
                                                         Deadline deadline,
                                                         std::string_view preface, Client& client) {
  auto socket = co_await dialTcp(joinHostPort(connect.Addr, connect.Port), deadline);
  if (!socket || preface.empty()) co_return socket;
  const bool joinNext = client.bytesWaiting();
  if (Status sent = co_await sendProxyHeader(*socket, preface, deadline, joinNext); !sent) {
    co_return std::unexpected(sent.error());
  }
  co_return socket;
}

template <class Client>
asio::awaitable<void> serve(Client client, std::shared_ptr<const Tunnel> tunnel,
                            ConnectionLimits limits, ProxyModes proxy, ConnectionTicket ticket,
                            Reporter reporter) {
  ConnectionRecord* const record = ticket.life.record();
  const std::optional<std::string> preface = co_await openClient(client, limits, proxy, record);
  if (!preface) {
    client.close();
    co_return;
  }
  const TCPConnect& connect = tunnel->Connect;
  const Deadline deadline = dialDeadline(connect.Timeout);
  const PairSettings pair{limits.watch, connect.keepalive()};
  if (connect.ConnectTLS) {
    Result<TlsStream> backend = co_await dialTls(*tunnel, deadline, reporter, *preface);
    if (dialFailed(backend, *tunnel, reporter, record)) {
      client.close();
      co_return;
    }
    pipeAndClose(std::move(client), std::move(*backend), pair, std::move(ticket));
    co_return;
  }
  auto backend = co_await dialPlain(connect, deadline, *preface, client);
  if (dialFailed(backend, *tunnel, reporter, record)) {
    client.close();
    co_return;
  }
  pipeAndClose(std::move(client), PlainStream(std::move(*backend)), pair, std::move(ticket));
}

}  // namespace

asio::awaitable<void> handleConn(PlainStream client, std::shared_ptr<const Tunnel> tunnel,
                                 ConnectionLimits limits, ProxyModes proxy, ConnectionTicket ticket,
                                 Reporter reporter) {
  return serve(std::move(client), std::move(tunnel), limits, proxy, std::move(ticket),
               std::move(reporter));
}

asio::awaitable<void> handleConn(TlsStream client, std::shared_ptr<const Tunnel> tunnel,
                                 ConnectionLimits limits, ProxyModes proxy, ConnectionTicket ticket,
                                 Reporter reporter) {
  return serve(std::move(client), std::move(tunnel), limits, proxy, std::move(ticket),
               std::move(reporter));
}

}  // namespace qm
