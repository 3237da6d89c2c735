#pragma once
// Limits how often one message repeats: a burst per key in each window of
// time, the rest counted so that their number can be reported instead.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Suppressed {
    std::string key;
    int64_t count;
  };

  RepeatLimiter(int burst, Clock::duration window) : burst_(burst), window_(window) {}

  enum class Verdict {
    Admitted,
    Counted,       // suppressed: only counted
    FirstCounted,  // the first one its window suppresses: a report is due later
  };

  // Whether a message with `key` may go out at `now`. A key's window opens
  // with its first message; when a message opens a new window after one that
  // suppressed messages, that earlier count is placed in `ended`.
  Verdict admit(std::string_view key, Clock::time_point now, std::optional<Suppressed>& ended);

  // The counts of windows that have ended by `now` with suppressed messages;
  // keys whose windows ended are forgotten.
  std::vector<Suppressed> sweep(Clock::time_point now);

  // When the earliest window that suppressed messages ends; nullopt when
  // there is none.
  std::optional<Clock::time_point> nextReport() const;

 private:
  struct Window {
    Clock::time_point start;
    int admitted;
    int64_t suppressed;
  };

  int burst_;
  Clock::duration window_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace qm
