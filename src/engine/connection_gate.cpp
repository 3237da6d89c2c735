#include "engine/connection_gate.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "engine/coro.hpp"

namespace qm {

GatePlace& GatePlace::operator=(GatePlace&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->leave();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

GatePlace::~GatePlace() {
  if (gate_) gate_->leave();
}

bool ConnectionGate::tryEnter() {
  // Sequentially consistent, like leave(): see enter().
  int open = open_.load();
  while (open < limit_) {
    if (open_.compare_exchange_weak(open, open + 1)) return true;
  }
  return false;
}

// A waiter is listed before its second try, and a leaving connection gives
// its place back before it looks at the list: either the second try finds
// the place, or the leaving connection finds the waiter.
asio::awaitable<GatePlace> ConnectionGate::enter() {
  for (;;) {
    if (tryEnter()) co_return GatePlace(shared_from_this());
    auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       Clock::time_point::max());
    {
      const std::scoped_lock lock(mutex_);
      waiters_.push_back(waiter);
      waiting_.fetch_add(1);
    }
    if (tryEnter()) {
      forget(waiter);
      co_return GatePlace(shared_from_this());
    }
    co_await waiter->async_wait(useTuple);
    forget(waiter);
  }
}

void ConnectionGate::forget(const std::shared_ptr<asio::steady_timer>& waiter) {
  const std::scoped_lock lock(mutex_);
  auto found = std::ranges::find(waiters_, waiter);
  if (found == waiters_.end()) return;
  waiters_.erase(found);
  waiting_.fetch_sub(1);
}

void ConnectionGate::leave() {
  open_.fetch_sub(1);
  if (waiting_.load() == 0) return;
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    const std::scoped_lock lock(mutex_);
    woken.swap(waiters_);
    waiting_.store(0);
  }
  // A timer is touched only on its own worker.
  for (auto& waiter : woken) {
    asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
  }
}

}  // namespace qm
