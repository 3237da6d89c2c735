#include "engine/tls_dial.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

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

}  // namespace

asio::awaitable<Result<TlsStream>> dialTls(const Tunnel& tunnel, Deadline deadline, bool mono) {
  const TCPConnect& connect = tunnel.Connect;
  const TLSContext tls = buildClientContext(tunnel, mono);
  if (!tls.ctx) co_return fail("cannot create a TLS client context");
  const std::string addrText = joinHostPort(connect.Addr, connect.Port);
  auto socket = co_await dialTcp(addrText, deadline);
  if (!socket) co_return std::unexpected(socket.error());
  Result<TlsStream> stream = TlsStream::open(std::move(*socket), tls.ctx.get(),
                                             TlsStream::Role::Client, tls.dynamicRecordSizing);
  if (!stream) co_return stream;
  if (Status named = prepareClientSsl(stream->ssl(), connect); !named) {
    co_return std::unexpected(named.error());
  }
  if (Status done = co_await handshakeBefore(*stream, deadline); !done) {
    co_return std::unexpected(done.error());
  }
  co_return stream;
}

}  // namespace qm
