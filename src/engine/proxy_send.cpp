#include "engine/proxy_send.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "engine/time_limit.hpp"
#include "engine/would_block.hpp"
#include "proxy/encode.hpp"

namespace qm {
namespace {

constexpr std::string_view kTimeLimitPassed = "PROXY header: write: time limit passed";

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

// Writes `bytes` a piece at a time, asking the limit before each wait: a
// wait begun after it passed would not be cut off.
asio::awaitable<Status> writeAll(asio::ip::tcp::socket& socket, std::string_view bytes,
                                 const TimeLimit& limit) {
  while (!bytes.empty()) {
    if (limit.passed()) co_return fail(std::string(kTimeLimitPassed));
    auto [ec, n] =
        co_await socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), useTuple);
    if (limit.passed()) co_return fail(std::string(kTimeLimitPassed));
    if (ec) co_return fail("PROXY header: write: " + ec.message());
    bytes.remove_prefix(n);
  }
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

// A fresh connection's send buffer is empty, so the first try takes the
// whole header without a time limit or a wait.
asio::awaitable<Status> sendProxyHeader(asio::ip::tcp::socket& socket, std::string_view header,
                                        const Deadline& deadline, bool joinNext) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (joinNext ? MSG_MORE : 0);
  const ssize_t n = ::send(socket.native_handle(), header.data(), header.size(), flags);
  if (n < 0 && !wouldBlock(errno) && errno != EINTR) {
    co_return failErrno("PROXY header: write", errno);
  }
  if (n > 0) header.remove_prefix(static_cast<size_t>(n));
  if (header.empty()) co_return Status{};
  const TimeLimit limit(socket, deadline);
  co_return co_await writeAll(socket, header, limit);
}

}  // namespace qm
