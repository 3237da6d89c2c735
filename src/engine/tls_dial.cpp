#include "engine/tls_dial.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "config/tls_settings.hpp"
#include "engine/dial.hpp"
#include "tls/client_context.hpp"

namespace qm {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Status> handshakeBefore(TlsStream& stream, const Deadline& deadline) {
  if (!deadline) co_return co_await stream.handshake();
  asio::steady_timer timer(stream.socket().get_executor(), *deadline);
  auto first = co_await (stream.handshake() || timer.async_wait(useTuple));
  if (first.index() == 1) co_return fail("TLS handshake: time limit passed");
  co_return std::get<0>(first);
}

// The client end over a dialled socket, set to name and verify the server.
Result<TlsStream> openClient(asio::ip::tcp::socket socket, const TLSContext& tls,
                             const ClientSettings& settings) {
  Result<TlsStream> stream = TlsStream::open(std::move(socket), tls.ctx.get(),
                                             TlsStream::Role::Client, tls.dynamicRecordSizing);
  if (!stream) return stream;
  if (Status named = prepareClientSsl(stream->ssl(), settings); !named) {
    return std::unexpected(named.error());
  }
  return stream;
}

}  // namespace

asio::awaitable<Result<TlsStream>> dialTls(const Tunnel& tunnel, Deadline deadline,
                                           const Reporter& reporter) {
  const TCPConnect& connect = tunnel.Connect;
  const ClientSettings settings = connectTlsSettings(tunnel);
  const TLSContext tls = buildClientContext(settings, reporter);
  if (!tls.ctx) co_return fail("cannot create a TLS client context");
  const std::string addrText = joinHostPort(connect.Addr, connect.Port);
  auto socket = co_await dialTcp(addrText, deadline);
  if (!socket) co_return std::unexpected(socket.error());
  Result<TlsStream> stream = openClient(std::move(*socket), tls, settings);
  if (!stream) co_return stream;
  if (Status done = co_await handshakeBefore(*stream, deadline); !done) {
    co_return std::unexpected(done.error());
  }
  co_return stream;
}

}  // namespace qm
