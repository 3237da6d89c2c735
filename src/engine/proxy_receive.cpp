#include "engine/proxy_receive.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <variant>

#include "engine/time_limit.hpp"

namespace qm {
namespace {

constexpr std::string_view kTimeLimitPassed = "PROXY header: time limit passed";

// Takes `count` bytes, already seen by a peek, off the socket.
Status consume(asio::ip::tcp::socket& socket, char* into, size_t count) {
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), into, count, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("read", errno);
    if (static_cast<size_t>(n) != count) return fail("read: PROXY header bytes went missing");
    return {};
  }
}

// Peeks at what has arrived and parses it with the header bytes taken so far.
// While the header is incomplete every byte seen belongs to it (the parser
// promises more to come), so those are taken and the next peek waits for
// new ones; once the header is complete, only its remaining bytes are taken.
asio::awaitable<Result<proxy::Header>> readHeader(asio::ip::tcp::socket& socket,
                                                  proxy::Accept accept,
                                                  const TimeLimit& timeLimit) {
  const size_t limit = accept == proxy::Accept::V1 ? proxy::kMaxV1Length : proxy::kMaxV2Length;
  std::string bytes(limit, '\0');
  size_t taken = 0;
  while (taken < limit) {
    if (timeLimit.passed()) co_return fail(std::string(kTimeLimitPassed));
    auto [ec, n] = co_await socket.async_receive(asio::buffer(bytes.data() + taken, limit - taken),
                                                 asio::socket_base::message_peek, useTuple);
    if (ec == asio::error::eof) co_return fail("connection closed within the PROXY header");
    if (ec) co_return fail("read: " + ec.message());
    proxy::ParseResult parsed = proxy::parse(std::string_view(bytes.data(), taken + n), accept);
    if (auto* bad = std::get_if<proxy::Bad>(&parsed))
      co_return fail("PROXY header: " + bad->reason);
    if (auto* header = std::get_if<proxy::Header>(&parsed)) {
      const Status took = consume(socket, bytes.data() + taken, header->length - taken);
      if (!took) co_return std::unexpected(took.error());
      co_return std::move(*header);
    }
    if (std::get<proxy::NeedMore>(parsed).atLeast <= taken + n) {
      co_return fail("PROXY header: the parser asked for bytes it already had");
    }
    if (Status took = consume(socket, bytes.data() + taken, n); !took) {
      co_return std::unexpected(took.error());
    }
    taken += n;
  }
  co_return fail("PROXY header: too long");
}

}  // namespace

asio::awaitable<Result<proxy::Header>> receiveProxyHeader(asio::ip::tcp::socket& socket,
                                                          proxy::Accept accept,
                                                          const Deadline& deadline) {
  // The time limit cancels the peek; that ends the read like any failure.
  const TimeLimit limit(socket, deadline);
  Result<proxy::Header> header = co_await readHeader(socket, accept, limit);
  if (!header && limit.passed()) co_return fail(std::string(kTimeLimitPassed));
  co_return header;
}

}  // namespace qm
