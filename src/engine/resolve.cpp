#include "engine/resolve.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>

namespace qm {
namespace {

using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

// A look-up that the waiting task may give up on: the resolver's answer
// lands here whenever it comes, and `wake` ends the wait for it.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex)
      : resolver(ex), wake(ex, Clock::time_point::max()) {}
  tcp::resolver resolver;
  asio::steady_timer wake;
  std::optional<Result<Endpoints>> answer;
};

Result<Endpoints> endpointsOf(const std::string& host, std::error_code ec,
                              const tcp::resolver::results_type& results) {
  if (ec) return fail("lookup " + host + ": " + ec.message());
  Endpoints out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  if (out.empty()) return fail("lookup " + host + ": no address");
  return out;
}

}  // namespace

asio::awaitable<Result<Endpoints>> resolveEndpoints(const HostPort& target, Deadline deadline) {
  if (target.host.empty()) {
    co_return Endpoints{{asio::ip::address_v4::loopback(), target.port},
                        {asio::ip::address_v6::loopback(), target.port}};
  }
  std::error_code literalError;
  const asio::ip::address literal = asio::ip::make_address(target.host, literalError);
  if (!literalError) co_return Endpoints{{literal, target.port}};

  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  if (deadline) lookup->wake.expires_at(*deadline);
  lookup->resolver.async_resolve(
      target.host, std::to_string(target.port), tcp::resolver::numeric_service,
      [lookup, host = target.host](std::error_code ec, const tcp::resolver::results_type& r) {
        lookup->answer = endpointsOf(host, ec, r);
        lookup->wake.cancel();
      });
  co_await lookup->wake.async_wait(useTuple);
  if (std::optional<Result<Endpoints>> answer = std::move(lookup->answer)) {
    co_return std::move(*answer);
  }
  lookup->resolver.cancel();
  co_return fail("lookup " + target.host + ": time limit passed");
}

}  // namespace qm
