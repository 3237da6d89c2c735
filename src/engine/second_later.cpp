#include "engine/second_later.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <deque>

#include "engine/coro.hpp"

namespace qm {
namespace {

constexpr auto kDelay = std::chrono::seconds(1);
// A sweep also takes the requests due this much after the first: requests
// come about as often as connections, and a sweep for each would set the
// worker's timer twice per connection.
constexpr auto kEarly = std::chrono::milliseconds(250);

struct Pending {
  Clock::time_point due;
  std::weak_ptr<SecondLaterTarget> target;
};

// One queue per worker thread, in the order of the requests, so that the
// ones due are at its front. A sweep runs while it holds any.
struct Queue {
  std::deque<Pending> pending;
  bool sweeping = false;
};

Queue& workerQueue() {
  thread_local Queue queue;
  return queue;
}

// The sweep owns its timer, so that a worker's event loop that ends with
// requests still queued takes the timer with it.
asio::awaitable<void> sweep() {
  Queue& queue = workerQueue();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!queue.pending.empty()) {
    timer.expires_at(queue.pending.front().due);
    co_await timer.async_wait(useTuple);
    const Clock::time_point now = Clock::now();
    while (!queue.pending.empty() && queue.pending.front().due <= now + kEarly) {
      if (const auto target = queue.pending.front().target.lock()) target->aSecondLater();
      queue.pending.pop_front();
    }
  }
  queue.sweeping = false;
}

}  // namespace

void callASecondLater(const asio::any_io_executor& worker,
                      std::weak_ptr<SecondLaterTarget> target) {
  Queue& queue = workerQueue();
  queue.pending.push_back({Clock::now() + kDelay, std::move(target)});
  if (queue.sweeping) return;
  queue.sweeping = true;
  asio::co_spawn(worker, sweep(), asio::detached);
}

}  // namespace qm
