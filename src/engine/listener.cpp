/*
 * Opens listening sockets from address texts, either inside a running coroutine (listenOn) or from
 * ordinary blocking code (listenHere, which drives listenOn on a private io_context). An empty
 * host goes to bindAll; a named one is resolved and bound to a single address.
 */
#include "engine/listener.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
#include <optional>

#include "engine/host_port.hpp"
#include "engine/resolve.hpp"

namespace qm {
namespace {

using asio::ip::tcp;

Result<tcp::acceptor> bindTo(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                             bool dualStack) {
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Both options must be set before bind to take effect on it.
  if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message(), ec.value());
  return acceptor;
}

// Every local address: [::] taking IPv4 too, or 0.0.0.0 without IPv6.
Result<tcp::acceptor> bindAll(const asio::any_io_executor& executor, uint16_t port) {
  Result<tcp::acceptor> dual = bindTo(executor, {tcp::v6(), port}, true);
  // Only a missing IPv6 family leads to the IPv4 attempt; other errors, such as a port in use, are
  // returned as they are.
  if (dual || dual.error().sysErrno != EAFNOSUPPORT) return dual;
  return bindTo(executor, {tcp::v4(), port}, false);
}

const tcp::endpoint& preferIpv4(const std::vector<tcp::endpoint>& endpoints) {
  auto v4 = std::ranges::find_if(endpoints, [](const auto& e) { return e.address().is_v4(); });
  return v4 != endpoints.end() ? *v4 : endpoints.front();
}

asio::awaitable<Result<tcp::acceptor>> bindTarget(const HostPort& target) {
  const auto executor = co_await asio::this_coro::executor;
  if (target.host.empty()) co_return bindAll(executor, target.port);
  auto endpoints = co_await resolveEndpoints(target, std::nullopt);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  co_return bindTo(executor, preferIpv4(*endpoints), false);
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> listenOn(const std::string& addrText) {
  Result<HostPort> target = splitHostPort(addrText);
  if (!target) co_return std::unexpected(target.error());
  Result<tcp::acceptor> acceptor = co_await bindTarget(*target);
  if (!acceptor) co_return fail("listen " + addrText + ": " + acceptor.error().text);
  co_return acceptor;
}

Result<BoundListener> listenHere(const std::string& addrText) {
  asio::io_context io(1);
  std::optional<Result<tcp::acceptor>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          out.emplace(co_await listenOn(addrText));
        } catch (const std::exception& e) {
          // asio::detached drops exceptions, so without this the reason would be lost and out
          // would stay empty.
          out.emplace(fail(e.what()));
        }
      },
      asio::detached);
  // Returns when the coroutine has finished, which is why it may capture the locals by reference.
  io.run();
  if (!out) return fail("the listener could not start");
  if (!*out) return std::unexpected(out->error());
  std::error_code ec;
  // Read while the acceptor still owns the socket. release() then hands the descriptor to
  // UniqueFd, so it stays open when the acceptor and io are destroyed.
  const tcp protocol = (*out)->local_endpoint(ec).protocol();
  if (ec) return fail(ec.message(), ec.value());
  return BoundListener{UniqueFd((*out)->release()), protocol};
}

}  // namespace qm
