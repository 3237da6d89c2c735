#pragma once
// The pause after a failed accept. Errors such as "too many open files" leave
// the pending connection in the queue, so accepting again at once would fail
// again at once: the pause starts at 5 ms and doubles up to 1 s, and a
// successful accept starts it over.

#include <algorithm>
#include <chrono>

namespace qm {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  std::chrono::milliseconds next() {
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kMax);
    return delay_;
  }
  void reset() { delay_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds delay_{0};
};

}  // namespace qm
