#pragma once
// A tunnel's connection limit. Every worker accepts on its own descriptor of
// the listener, so the count is shared by all of them; a place is taken
// before accepting, so a tunnel at its limit leaves new clients waiting in
// the listen backlog instead of accepting and dropping them.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qm {

class ConnectionGate;

// One connection's place under its tunnel's limit, given back when it ends.
// An empty place (no limit) costs nothing.
class GatePlace {
 public:
  GatePlace() = default;
  explicit GatePlace(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
  GatePlace(GatePlace&&) noexcept = default;
  GatePlace& operator=(GatePlace&& other) noexcept;
  GatePlace(const GatePlace&) = delete;
  GatePlace& operator=(const GatePlace&) = delete;
  ~GatePlace();

 private:
  std::shared_ptr<ConnectionGate> gate_;
};

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  explicit ConnectionGate(int limit) : limit_(limit) {}

  // A place, once one is free; waits on the caller's worker until then.
  asio::awaitable<GatePlace> enter();

  int open() const { return open_.load(std::memory_order_relaxed); }

 private:
  friend class GatePlace;

  bool tryEnter();
  // Gives a place back and wakes the accept loops waiting for one, on
  // whichever worker they run.
  void leave();
  void forget(const std::shared_ptr<asio::steady_timer>& waiter);

  const int limit_;
  std::atomic<int> open_{0};
  std::atomic<int> waiting_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace qm
