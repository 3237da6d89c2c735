// A tunnel's connection limit across workers: a place freed on one worker
// lets an accept loop waiting on another go on.

#include "engine/connection_gate.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <optional>

#include "engine_support.hpp"
#include "gtest/gtest.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm {
namespace {

using namespace enginetest;

// Takes a place on `worker`; the future is ready once it has one.
std::future<GatePlace> enterOn(IoThread& worker, const std::shared_ptr<ConnectionGate>& gate) {
  auto promise = std::make_shared<std::promise<GatePlace>>();
  auto future = promise->get_future();
  asio::co_spawn(
      worker.io(),
      [gate, promise]() -> asio::awaitable<void> { promise->set_value(co_await gate->enter()); },
      asio::detached);
  return future;
}

TEST(ConnectionGate, AtTheLimitAnEntryWaitsUntilAPlaceIsGivenBackOnAnotherWorker) {
  IoThread first;
  IoThread second;
  auto gate = std::make_shared<ConnectionGate>(2);
  std::optional<GatePlace> a = enterOn(first, gate).get();
  std::optional<GatePlace> b = enterOn(second, gate).get();
  EXPECT_EQ(gate->open(), 2);

  auto waiting = enterOn(second, gate);
  auto alsoWaiting = enterOn(first, gate);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(gate->open(), 2);

  a.reset();  // given back on this thread; the waiters are on the workers
  b.reset();
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(alsoWaiting.wait_for(kPatience), std::future_status::ready);
  GatePlace c = waiting.get();
  GatePlace d = alsoWaiting.get();
  EXPECT_EQ(gate->open(), 2);
}

TEST(ConnectionGate, ManyLeavesAndEntriesNeverExceedTheLimitNorLoseAWakeUp) {
  IoThread first;
  IoThread second;
  auto gate = std::make_shared<ConnectionGate>(3);
  std::atomic<int> most{0};
  constexpr int kRounds = 2000;
  auto churn = [&](IoThread& worker) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::co_spawn(
        worker.io(),
        [&, done]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            GatePlace place = co_await gate->enter();
            // Hold the place across a turn of the worker, so that the four
            // loops overlap and one of them always waits.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            int seen = gate->open();
            int prev = most.load();
            while (seen > prev && !most.compare_exchange_weak(prev, seen)) {
            }
          }
          done->set_value();
        },
        asio::detached);
    return future;
  };
  auto x = churn(first);
  auto y = churn(second);
  auto z = churn(first);
  auto w = churn(second);
  for (auto* f : {&x, &y, &z, &w}) ASSERT_EQ(f->wait_for(kPatience), std::future_status::ready);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(gate->open(), 0);
}

}  // namespace
}  // namespace qm
