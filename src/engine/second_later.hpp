#pragma once
// Work that most connections never need, put off by a second. Relayed
// connections mostly end within a second; a connection still open then gets
// what it asked for, from one sweep per worker, at no cost to the ones gone
// by then. Used for keep-alive on dialled connections (four system calls)
// and for the watchdog of a half-closed pair (a timer and a task).

#include <asio/any_io_executor.hpp>
#include <memory>

namespace qm {

class SecondLaterTarget {
 public:
  virtual void aSecondLater() = 0;

 protected:
  ~SecondLaterTarget() = default;
};

// Calls target->aSecondLater() a second from now or up to a quarter of a
// second sooner, on `worker`, if the target still exists then. Must be
// called on `worker`'s own thread: each worker keeps its own queue and
// sweeps it without a lock.
void callASecondLater(const asio::any_io_executor& worker, std::weak_ptr<SecondLaterTarget> target);

}  // namespace qm
