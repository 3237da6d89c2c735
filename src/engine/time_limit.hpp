#pragma once
// A time limit on the waits of one socket. Once its deadline passes, the
// socket's pending operations are cancelled, so the wait in progress ends
// with an error; passed() then tells the caller that the limit, not the
// peer, ended it. A wait started after that is no longer cut off, so a task
// that waits in a loop asks passed() before each wait.
//
// Each worker keeps its limits in one queue, swept by one timer that is set
// again only when a limit comes due before the time it is set for. Limits
// mostly come due in the order they were made, so a connection's limits
// cost no timer of their own and no system call: a timer per limit would set
// the worker's timer descriptor again for most connections.

#include <asio/ip/tcp.hpp>
#include <map>

#include "engine/coro.hpp"

namespace qm {

struct WorkerLimits;

class TimeLimit {
 public:
  // A limit on the waits of `socket`, on the socket's own worker thread;
  // none without a deadline.
  TimeLimit(asio::ip::tcp::socket& socket, const Deadline& deadline);
  ~TimeLimit();
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  bool passed() const { return passed_; }

  // Called by the worker's sweep when the deadline has come: cancels what
  // the socket waits for.
  void expire();

  using Queue = std::multimap<Clock::time_point, TimeLimit*>;

 private:
  asio::ip::tcp::socket& socket_;
  WorkerLimits& owner_;
  Queue::iterator entry_;
  bool queued_ = false;
  bool passed_ = false;
};

}  // namespace qm
