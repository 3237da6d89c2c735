/*
 * Turns an address text into a connected socket, or into an Error that says why there is none. The
 * deadline is one fixed moment that dialTcp passes to the resolver and to each attempt, so time
 * spent on one address is lost to the next. connectBefore makes a single attempt and has three
 * outcomes: connected, failed with a code, or cut off.
 */
#include "engine/dial.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <asio/this_coro.hpp>
#include <optional>
#include <sstream>

#include "engine/host_port.hpp"
#include "engine/resolve.hpp"
#include "engine/socket_tuning.hpp"
#include "engine/time_limit.hpp"

namespace qm {
namespace {

using asio::ip::tcp;

bool passed(const Deadline& deadline) {
  return deadline && Clock::now() >= *deadline;
}

Error dialTimedOut(const std::string& addrText) {
  return Error{"dial " + addrText + ": time limit passed"};
}

std::string endpointText(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// One connection attempt on `socket`, cut off at `deadline`: its error code
// (empty on success), or none when the time limit passed first. The socket
// is non-blocking from the start, so nothing needs to switch it later; the
// outcome is read from SO_ERROR once it is writable.
asio::awaitable<std::optional<std::error_code>> connectBefore(tcp::socket& socket,
                                                              const tcp::endpoint& endpoint,
                                                              const Deadline& deadline) {
  std::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();
  tuneSocket(fd, std::nullopt);
  // A connect may finish at once; ec is still empty here, which means success. EINPROGRESS is the
  // normal case, and other errors end the attempt without a wait.
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return ec;
  if (errno != EINPROGRESS) co_return std::error_code(errno, std::system_category());
  const TimeLimit limit(socket, deadline);
  auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_write, useTuple);
  // Checked before waitError, so that an attempt cut off by the limit is reported as such and not
  // as a failed wait.
  if (limit.passed()) co_return std::nullopt;
  if (waitError) co_return waitError;
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
  // An err of 0 makes an empty code, which dialTcp takes as connected.
  co_return std::error_code(err, std::system_category());
}

}  // namespace

Deadline dialDeadline(int32_t timeoutSeconds) {
  // 0 sets no limit; -1 gives a moment one second ago, so dialTcp fails at its first check, before
  // it parses the address.
  if (timeoutSeconds == 0) return std::nullopt;
  return Clock::now() + std::chrono::seconds(timeoutSeconds);
}

asio::awaitable<Result<tcp::socket>> dialTcp(const std::string& addrText, Deadline deadline) {
  if (passed(deadline)) co_return std::unexpected(dialTimedOut(addrText));
  Result<HostPort> target = splitHostPort(addrText);
  if (!target) co_return std::unexpected(target.error());
  auto endpoints = co_await resolveEndpoints(*target, deadline);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  const auto executor = co_await asio::this_coro::executor;
  std::optional<Error> firstError;
  for (const tcp::endpoint& endpoint : *endpoints) {
    if (passed(deadline)) break;
    // A fresh socket per address: a failed one closes at the end of its round, before the next
    // attempt.
    tcp::socket socket(executor);
    const auto outcome = co_await connectBefore(socket, endpoint, deadline);
    if (outcome && !*outcome) co_return socket;
    // The first failure is the one reported: if the first address refuses and the second times
    // out, the error names the first.
    if (!firstError) {
      const std::string reason = outcome ? outcome->message() : "time limit passed";
      firstError = Error{"connect " + endpointText(endpoint) + ": " + reason};
    }
  }
  co_return std::unexpected(firstError ? *firstError : dialTimedOut(addrText));
}

}  // namespace qm
