// Time limits on a socket's waits: each cuts off only its own socket's wait,
// in the order of the deadlines whatever the order they were made in, and a
// limit that has ended cuts off nothing.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/time_limit.hpp"
#include "engine_support.hpp"
#include "gtest/gtest.h"

// g++ 12 takes the sized delete of Asio's coroutine frames for a mismatch
// when it inlines a coroutine's start into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm {
namespace {

using namespace enginetest;
using namespace std::chrono_literals;

// What the waits of a test saw, in the order they ended.
struct Outcomes {
  std::mutex lock;
  std::vector<int> order;
  std::vector<bool> passed;
  std::promise<void> done;
  size_t expected = 0;

  void ended(int index, bool limitPassed) {
    const std::lock_guard<std::mutex> held(lock);
    order.push_back(index);
    passed.push_back(limitPassed);
    if (order.size() == expected) done.set_value();
  }
};

// Waits for `socket` to be readable under a limit of `deadline`; the limit
// ends with the wait. The task owns the socket, so that the worker's end
// takes it along with any wait still pending.
asio::awaitable<void> waitUnder(tcp::socket socket, Deadline deadline, int index,
                                Outcomes& outcomes) {
  const TimeLimit limit(socket, deadline);
  co_await socket.async_wait(asio::socket_base::wait_read, useTuple);
  outcomes.ended(index, limit.passed());
}

void awaitAll(Outcomes& outcomes) {
  ASSERT_EQ(outcomes.done.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(TimeLimit, LimitsExpireInTheOrderOfTheirDeadlines) {
  Outcomes outcomes;
  outcomes.expected = 3;
  IoThread worker;
  std::vector<Connection> connections;
  for (int i = 0; i < 4; ++i) connections.push_back(connectLoopback(worker.io()));
  const auto now = Clock::now();
  const Deadline deadlines[] = {now + 300ms, now + 100ms, now + 200ms, std::nullopt};
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(worker.io(),
                   waitUnder(std::move(connections[i].engine), deadlines[i], i, outcomes),
                   asio::detached);
  }
  awaitAll(outcomes);
  EXPECT_EQ(outcomes.order, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(outcomes.passed, (std::vector<bool>{true, true, true}));
}

// The worker's timer is set for the first limit; a later limit that is due
// sooner must not wait for it.
TEST(TimeLimit, ALimitDueBeforeTheFirstIsNotHeldUpByIt) {
  Outcomes outcomes;
  outcomes.expected = 1;
  IoThread worker;
  Connection distant = connectLoopback(worker.io());
  Connection soon = connectLoopback(worker.io());
  asio::co_spawn(worker.io(),
                 waitUnder(std::move(distant.engine), Clock::now() + 10 * kPatience, 0, outcomes),
                 asio::detached);
  asio::co_spawn(worker.io(), waitUnder(std::move(soon.engine), Clock::now() + 100ms, 1, outcomes),
                 asio::detached);
  awaitAll(outcomes);
  EXPECT_EQ(outcomes.order, (std::vector<int>{1}));
  EXPECT_EQ(outcomes.passed, (std::vector<bool>{true}));
}

// A wait that ends in time under a limit (0), then a wait without one (2).
asio::awaitable<void> waitTwice(tcp::socket socket, Outcomes& outcomes) {
  {
    const TimeLimit limit(socket, Clock::now() + 100ms);
    co_await socket.async_wait(asio::socket_base::wait_read, useTuple);
    outcomes.ended(0, limit.passed());
  }
  char byte = 0;
  socket.receive(asio::buffer(&byte, 1));
  co_await socket.async_wait(asio::socket_base::wait_read, useTuple);
  outcomes.ended(2, false);
}

// Expires after the first limit's deadline (1), then writes to `peer`.
asio::awaitable<void> sendAfterExpiry(tcp::socket socket, int peer, Outcomes& outcomes) {
  co_await waitUnder(std::move(socket), Clock::now() + 300ms, 1, outcomes);
  EXPECT_EQ(::send(peer, "y", 1, MSG_NOSIGNAL), 1);
}

// A limit that ended before its deadline takes nothing with it: the next
// wait on its socket goes on past that deadline and ends only with the
// peer's byte, sent once a limit due later has expired.
TEST(TimeLimit, AnEndedLimitCutsOffNothing) {
  Outcomes outcomes;
  outcomes.expected = 3;
  IoThread worker;
  Connection first = connectLoopback(worker.io());
  Connection clock = connectLoopback(worker.io());
  ASSERT_EQ(::send(first.peer.get(), "x", 1, MSG_NOSIGNAL), 1);
  asio::co_spawn(worker.io(), waitTwice(std::move(first.engine), outcomes), asio::detached);
  asio::co_spawn(worker.io(), sendAfterExpiry(std::move(clock.engine), first.peer.get(), outcomes),
                 asio::detached);
  awaitAll(outcomes);
  EXPECT_EQ(outcomes.order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(outcomes.passed, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace qm
