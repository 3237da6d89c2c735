#pragma once
// The engine's coroutine vocabulary over Asio. Engine-internal: it pulls in
// Asio, so only engine sources include it.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

namespace qm {

// Completes with a tuple whose first element is the error code, instead of
// throwing: engine code handles every failure as a value.
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// The moment by which a dial must be done; none means no limit of our own.
using Deadline = std::optional<Clock::time_point>;

}  // namespace qm
