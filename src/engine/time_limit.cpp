#include "engine/time_limit.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <mutex>

namespace qm {

// The limits of one worker thread, and its sweep while one runs.
struct WorkerLimits {
  TimeLimit::Queue queue;
  bool sweeping = false;
  asio::steady_timer* timer = nullptr;  // the sweep's, once it has started
};

namespace {

// A worker's limits outlive the worker thread: when its event loop is
// destroyed after the thread has ended, the limits and the sweep in its
// tasks still find them. They are kept until the process ends.
WorkerLimits& limitsOfThisThread() {
  static std::mutex lock;
  static std::deque<WorkerLimits> all;
  thread_local WorkerLimits* mine = [] {
    const std::lock_guard<std::mutex> held(lock);
    return &all.emplace_back();
  }();
  return *mine;
}

// Runs while the worker has limits: wakes when the first one is due,
// expires what is due and sleeps until the next. A limit due before the
// timer's time sets the timer again, which ends the current wait early.
asio::awaitable<void> sweep(WorkerLimits& limits) {
  struct Running {
    WorkerLimits& limits;
    ~Running() {
      limits.timer = nullptr;
      limits.sweeping = false;
    }
  } running{limits};
  if (limits.queue.empty()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.queue.begin()->first);
  limits.timer = &timer;
  for (;;) {
    co_await timer.async_wait(useTuple);
    const Clock::time_point now = Clock::now();
    while (!limits.queue.empty() && limits.queue.begin()->first <= now) {
      limits.queue.begin()->second->expire();
    }
    if (limits.queue.empty()) co_return;
    if (timer.expiry() <= now) timer.expires_at(limits.queue.begin()->first);
  }
}

}  // namespace

TimeLimit::TimeLimit(asio::ip::tcp::socket& socket, const Deadline& deadline)
    : socket_(socket), owner_(limitsOfThisThread()) {
  if (!deadline) return;
  entry_ = owner_.queue.emplace(*deadline, this);
  queued_ = true;
  if (!owner_.sweeping) {
    owner_.sweeping = true;
    asio::co_spawn(socket_.get_executor(), sweep(owner_), asio::detached);
  } else if (owner_.timer != nullptr && *deadline < owner_.timer->expiry()) {
    owner_.timer->expires_at(*deadline);
  }
}

TimeLimit::~TimeLimit() {
  if (queued_) owner_.queue.erase(entry_);
}

void TimeLimit::expire() {
  owner_.queue.erase(entry_);
  queued_ = false;
  passed_ = true;
  std::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace qm
