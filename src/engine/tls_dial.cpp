/*
 * Connects to a tunnel's backend and hands back a TLS stream whose handshake is complete. The
 * client context is built before the dial, so a failure there costs no connection. The socket then
 * moves into the stream, and any failed step ends the dial with its error.
 */
#include "engine/tls_dial.hpp"

#include "config/tls_settings.hpp"
#include "engine/dial.hpp"
#include "engine/proxy_send.hpp"
#include "tls/client_context.hpp"

namespace qm {
namespace {

// The client end over a dialled socket, set to name and verify the server.
Result<TlsStream> openClient(asio::ip::tcp::socket socket, const TLSContext& tls,
                             const ClientSettings& settings) {
  Result<TlsStream> stream = TlsStream::open(std::move(socket), tls.ctx.get(),
                                             TlsStream::Role::Client, tls.dynamicRecordSizing);
  if (!stream) return stream;
  // The name and verification settings must be in place before the handshake, which runs only
  // after this function returns.
  if (Status named = prepareClientSsl(stream->ssl(), settings); !named) {
    return std::unexpected(named.error());
  }
  return stream;
}

}  // namespace

asio::awaitable<Result<TlsStream>> dialTls(const Tunnel& tunnel, Deadline deadline,
                                           const Reporter& reporter, std::string_view preface) {
  const TCPConnect& connect = tunnel.Connect;
  const ClientSettings settings = connectTlsSettings(tunnel);
  const TLSContext tls = buildClientContext(settings, reporter);
  if (!tls.ctx) co_return fail("cannot create a TLS client context");
  const std::string addrText = joinHostPort(connect.Addr, connect.Port);
  auto socket = co_await dialTcp(addrText, deadline);
  if (!socket) co_return std::unexpected(socket.error());
  // The preface goes out on the bare socket, unencrypted, so it must be written before the TLS
  // client takes the socket over.
  if (!preface.empty()) {
    // The client hello follows at once.
    if (Status sent = co_await sendProxyHeader(*socket, preface, deadline, true); !sent) {
      co_return std::unexpected(sent.error());
    }
  }
  Result<TlsStream> stream = openClient(std::move(*socket), tls, settings);
  if (!stream) co_return stream;
  // The deadline is a point in time, so the handshake gets only what the connect and preface left.
  if (Status done = co_await stream->handshakeWithin(deadline); !done) {
    co_return std::unexpected(done.error());
  }
  co_return stream;
}

}  // namespace qm
