#include <gtest/gtest.h>

#include <regex>
#include <string>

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

// The banner as a reader sees it: terminal colour sequences take no room.
std::string visible(const std::string& text) {
  static const std::regex kSgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, kSgr, "");
}

TEST(Banner, NamesVersionAndBuildAndColourOnlyPaintsIt) {
  const std::string plain = "\nQuillmere (version " + std::string(programVersion) + ", build " +
                            std::to_string(buildNumber()) + ")\n";
  EXPECT_EQ(versionBanner(true), plain);
  EXPECT_NE(versionBanner(false), plain);
  EXPECT_EQ(visible(versionBanner(false)), plain);
}

}  // namespace
}  // namespace qm
