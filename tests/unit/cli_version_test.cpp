#include <gtest/gtest.h>

#include "cli/version.hpp"

namespace qm {
namespace {

// The build number is process-wide and only rises, so each case folds its
// markers on top of what came before and checks the resulting maximum.
TEST(BuildNumber, FoldsTheHighestReadableRevision) {
  struct Step {
    std::string_view marker;
    int32_t expected;
  };
  const Step steps[] = {
      {"$Rev: 5502 $", 5502},
      {"no colon at all 9999", 5502},
      {"$Rev: abc $", 5502},          // unreadable counts as 0, never lowers
      {"$Rev:", 5502},                // nothing after the colon
      {"$Rev: 99999999999 $", 5502},  // beyond 32 bits
      {"$Rev: +-7000 $", 5502},
      {"$Rev:  6137  $", 6137},
      {"$Rev: 5389 $", 6137},  // order does not matter
      {"$Rev: +6138 $", 6138},
  };
  for (const Step& s : steps) {
    GetBuild(s.marker);
    EXPECT_EQ(buildNumber(), s.expected) << s.marker;
  }
}

TEST(Banner, PlainAndColour) {
  const std::string build = std::to_string(buildNumber());
  EXPECT_EQ(versionBanner(true), "\nQuillmere (version 1.1, build " + build + ")\n");
  EXPECT_EQ(versionBanner(false),
            "\n\x1b[38;5;13;1mQuillmere \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build "
            "\x1b[38;5;33m" +
                build + "\x1b[0m)\n");
}

}  // namespace
}  // namespace qm
