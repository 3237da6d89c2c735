// The relay watchdog's rounds and verdicts, over a table of pair states.

#include "engine/watchdog.hpp"

#include <vector>

#include "gtest/gtest.h"

namespace qm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One row of the table: the limits and the pair state given to judge(), the answer its look at the
// peer gets, and the verdict wanted. `what` names the row in a failure message.
struct VerdictCase {
  const char* what;
  WatchLimits limits;
  PairState state;
  bool peerLeft;
  Verdict expected;
};

TEST(Watchdog, Verdicts) {
  const WatchLimits idleAndClose{seconds(10), seconds(60)};
  const WatchLimits closeOnly{std::nullopt, seconds(60)};
  // Each state gives the quiet time, then whether a direction ended, whether a write waited and
  // whether bytes are held. Rows on either side of a limit pin its edge: under 10 s, 9 s keeps the
  // pair and 10 s already closes it, so a limit counts as reached at equality.
  const std::vector<VerdictCase> cases = {
      {"quiet less than the idle limit",
       idleAndClose,
       {seconds(9), false, false, false},
       false,
       Verdict::Keep},
      {"idle, nothing held: a clean close",
       idleAndClose,
       {seconds(10), false, false, false},
       false,
       Verdict::Close},
      {"idle with bytes held: an abort",
       idleAndClose,
       {seconds(10), false, true, true},
       false,
       Verdict::Abort},
      {"half-closed, quiet less than the close limit",
       closeOnly,
       {seconds(59), true, false, false},
       false,
       Verdict::Keep},
      {"half-closed and silent for the close limit",
       closeOnly,
       {seconds(60), true, false, false},
       false,
       Verdict::Abort},
      {"bytes held for a live peer: a paused reader is left alone",
       closeOnly,
       {seconds(600), false, true, true},
       false,
       Verdict::Keep},
      {"bytes held whose source has gone",
       closeOnly,
       {seconds(60), false, true, true},
       true,
       Verdict::Abort},
      {"bytes held whose source has gone, before the close limit",
       closeOnly,
       {seconds(59), false, true, true},
       true,
       Verdict::Keep},
      {"a stall that cleared: nothing held",
       closeOnly,
       {seconds(600), false, true, false},
       true,
       Verdict::Keep},
      {"no limits at all", WatchLimits{}, {seconds(6000), true, true, true}, true, Verdict::Keep},
  };
  for (const VerdictCase& c : cases) {
    bool asked = false;
    // The look at the peer is passed as a callable, so the row can record whether judge() used it
    // at all.
    const Verdict got = judge(c.limits, c.state, [&] {
      asked = true;
      return c.peerLeft;
    });
    EXPECT_EQ(got, c.expected) << c.what;
    // The look at the peer is a system call: only for bytes held past the limit.
    EXPECT_TRUE(!asked || c.state.holdsBytes) << c.what;
  }
}

TEST(Watchdog, RoundsAreAQuarterOfTheShortestLimitInForce) {
  const WatchLimits both{seconds(8), seconds(60)};
  // 8 s / 4 = 2000 ms.
  EXPECT_EQ(watchPeriod(both, {}), milliseconds(2000));
  // The close limit is in force only once a direction ended or a write waited.
  const WatchLimits closeOnly{std::nullopt, seconds(4)};
  // With no limit in force there is no period at all, not merely a long one.
  EXPECT_EQ(watchPeriod(closeOnly, {}), std::nullopt);
  EXPECT_EQ(watchPeriod(closeOnly, {{}, true, false, false}), milliseconds(1000));
  EXPECT_EQ(watchPeriod(closeOnly, {{}, false, true, false}), milliseconds(1000));
  const WatchLimits shortClose{seconds(8), seconds(1)};
  // Both limits are in force here and the shorter one decides: 1 s / 4 = 250 ms, not 8 s / 4.
  EXPECT_EQ(watchPeriod(shortClose, {{}, true, false, false}), milliseconds(250));
  // The state alone never calls for rounds: every flag is set, but there is no limit to take a
  // quarter of.
  EXPECT_EQ(watchPeriod(WatchLimits{}, {{}, true, true, true}), std::nullopt);
}

}  // namespace
}  // namespace qm
