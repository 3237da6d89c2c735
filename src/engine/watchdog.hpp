#pragma once
// What a relay's watchdog decides, apart from its timer. The watchdog wakes
// a few times per time limit and compares the pair's byte counters; only the
// time since the counters last moved counts, so no timer is armed per read.

#include <chrono>
#include <optional>

namespace qm {

// The time limits of a pair; nullopt means none.
struct WatchLimits {
  // No byte in either direction for this long closes the pair.
  std::optional<std::chrono::seconds> idle;
  // Once one direction has ended, or while bytes wait for a peer whose own
  // source has gone, no progress for this long cuts the pair.
  std::optional<std::chrono::seconds> close;
};

// What the watchdog knows of its pair in one round.
struct PairState {
  std::chrono::steady_clock::duration quiet{};  // since the counters last moved
  bool halfClosed = false;                      // one direction ended cleanly and was passed on
  bool stalled = false;                         // a write has had to wait for its peer
  bool holdsBytes = false;                      // bytes read but not yet written
};

enum class Verdict { Keep, Close, Abort };

// The time between two rounds: a quarter of the shortest limit in force, so a
// limit is kept to within a quarter of itself and never cut short; nullopt
// when no limit is in force and the watchdog can stop.
std::optional<std::chrono::milliseconds> watchPeriod(const WatchLimits& limits,
                                                     const PairState& state);

// The verdict of one round. `peerLeft` is asked only when bytes wait and the
// close limit has passed: whether the source of the waiting bytes has ended
// (one system call, so not asked every round). An idle pair is closed
// cleanly unless bytes would be lost; anything that cuts a transfer short is
// an abort, so the peers see a reset, never a clean end.
template <class PeerLeft>
Verdict judge(const WatchLimits& limits, const PairState& state, PeerLeft&& peerLeft) {
  if (limits.idle && state.quiet >= *limits.idle) {
    return state.holdsBytes ? Verdict::Abort : Verdict::Close;
  }
  if (limits.close && state.quiet >= *limits.close) {
    if (state.halfClosed) return Verdict::Abort;
    if (state.holdsBytes && peerLeft()) return Verdict::Abort;
  }
  return Verdict::Keep;
}

}  // namespace qm
