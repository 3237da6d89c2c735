/*
 * Derives how long a relay's watchdog sleeps between rounds from the limits in force.
 */
#include "engine/watchdog.hpp"

#include <algorithm>

namespace qm {

std::optional<std::chrono::milliseconds> watchPeriod(const WatchLimits& limits,
                                                     const PairState& state) {
  std::optional<std::chrono::seconds> shortest = limits.idle;
  if (limits.close && (state.halfClosed || state.stalled)) {
    shortest = shortest ? std::min(*shortest, *limits.close) : limits.close;
  }
  if (!shortest) return std::nullopt;
  constexpr std::chrono::milliseconds kShortest{100};
  // An idle limit of 10 s gives 2500 ms; a zero limit still waits 100 ms.
  return std::max(kShortest, std::chrono::milliseconds(*shortest) / 4);
}

}  // namespace qm
