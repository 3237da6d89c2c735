#include "engine/proxy_send.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "proxy/encode.hpp"

namespace qm {
namespace {

using namespace asio::experimental::awaitable_operators;

// Any value but zero says "not verified"; this one is OpenSSL's
// X509_V_ERR_UNSPECIFIED.
constexpr std::uint32_t kNotVerified = 1;

proxy::TlsFields fieldsOf(const TlsFacts& facts) {
  proxy::SslInfo ssl;
  ssl.client = proxy::kClientSsl;
  if (facts.clientCert) ssl.client |= proxy::kClientCertSess;
  if (facts.certInHandshake) ssl.client |= proxy::kClientCertConn;
  ssl.verify = facts.clientCert && facts.certVerified ? 0 : kNotVerified;
  ssl.version = facts.version;
  ssl.cipher = facts.cipher;
  ssl.commonName = facts.clientCommonName;
  return {facts.alpn, facts.serverName, std::move(ssl)};
}

asio::awaitable<Status> writeAll(asio::ip::tcp::socket& socket, std::string_view bytes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), useTuple);
  if (ec) co_return fail("PROXY header: write: " + ec.message());
  co_return Status{};
}

}  // namespace

proxy::Endpoint endpointOf(const asio::ip::tcp::endpoint& endpoint) {
  proxy::Endpoint out;
  out.port = endpoint.port();
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    out.family = proxy::Family::Inet;
    const auto bytes = address.to_v4().to_bytes();
    std::ranges::copy(bytes, out.address.begin());
  } else {
    out.family = proxy::Family::Inet6;
    const auto bytes = address.to_v6().to_bytes();
    std::ranges::copy(bytes, out.address.begin());
  }
  return out;
}

std::string proxyHeader(proxy::Version version, const proxy::Endpoint& source,
                        const proxy::Endpoint& destination, const std::optional<TlsFacts>& tls) {
  if (version == proxy::Version::V1) return proxy::encodeV1(source, destination);
  if (!tls) return proxy::encodeV2(source, destination);
  return proxy::encodeV2(source, destination, fieldsOf(*tls));
}

asio::awaitable<Status> sendProxyHeader(asio::ip::tcp::socket& socket, std::string_view header,
                                        const Deadline& deadline) {
  if (!deadline) co_return co_await writeAll(socket, header);
  asio::steady_timer timer(socket.get_executor(), *deadline);
  auto first = co_await (writeAll(socket, header) || timer.async_wait(useTuple));
  if (first.index() == 1) co_return fail("PROXY header: write: time limit passed");
  co_return std::get<0>(first);
}

}  // namespace qm
