/*
 * Keeps one window per key: admit opens and fills windows, sweep removes the ended ones and
 * returns their counts, and nextReport tells when a count next falls due. It takes no lock of its
 * own; MessageWriter calls it with its mutex held.
 */
#include "console/repeat_limiter.hpp"

namespace qm {

RepeatLimiter::Verdict RepeatLimiter::admit(std::string_view key, Clock::time_point now,
                                            std::optional<Suppressed>& ended) {
  ended.reset();
  auto it = windows_.find(std::string(key));
  if (it == windows_.end()) {
    windows_.emplace(std::string(key), Window{now, 1, 0});
    return Verdict::Admitted;
  }
  Window& w = it->second;
  if (now - w.start >= window_) {
    // The count must be taken before the next line overwrites the window.
    if (w.suppressed > 0) ended = Suppressed{it->first, w.suppressed};
    w = Window{now, 1, 0};
    return Verdict::Admitted;
  }
  // With a burst of 5, the first message opens the window, four more pass here, the sixth returns
  // FirstCounted and later ones Counted.
  if (w.admitted < burst_) {
    ++w.admitted;
    return Verdict::Admitted;
  }
  ++w.suppressed;
  if (w.suppressed == 1) return Verdict::FirstCounted;
  return Verdict::Counted;
}

std::vector<RepeatLimiter::Suppressed> RepeatLimiter::sweep(Clock::time_point now) {
  std::vector<Suppressed> out;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < window_) {
      ++it;
      continue;
    }
    if (it->second.suppressed > 0) out.push_back({it->first, it->second.suppressed});
    it = windows_.erase(it);
  }
  return out;
}

std::optional<RepeatLimiter::Clock::time_point> RepeatLimiter::nextReport() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [key, w] : windows_) {
    // Windows that suppressed nothing are passed over, so the writer's thread does not wake for
    // them.
    if (w.suppressed > 0 && (!earliest || w.start + window_ < *earliest)) {
      earliest = w.start + window_;
    }
  }
  return earliest;
}

}  // namespace qm
