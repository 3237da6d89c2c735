// The usage screen: byte-exact against the golden screen, with and without a
// known executable directory.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cli/usage.hpp"

namespace qm {
namespace {

std::string golden() {
  std::ifstream in(QM_SOURCE_DIR "/tests/e2e/golden/usage.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

TEST(Usage, MatchesGoldenScreenForKnownDirectories) {
  const std::string screen = golden();
  ASSERT_NE(screen.find("@EXECDIR@"), std::string::npos);
  // A directory with format directives in its name is printed as it is.
  for (const std::string dir : {"/opt/tools", "/tmp/a%s%d%%b", "/x y"}) {
    EXPECT_EQ(usageScreen(dir), replaceAll(screen, "@EXECDIR@", dir)) << dir;
  }
}

TEST(Usage, UnknownDirectoryUsesTheFixedLine) {
  const std::string knownLine =
      "      - \x1b[38;5;27m@EXECDIR@/quillmere.json\x1b[0m\n"
      "        (directory where the command is located)\n";
  const std::string fixedLine =
      "      - \x1b[38;5;27mquillmere.json\x1b[0m in the directory where the command is "
      "located\n";
  EXPECT_EQ(usageScreen(std::nullopt), replaceAll(golden(), knownLine, fixedLine));
  EXPECT_EQ(usageScreen(std::nullopt).find("(directory where"), std::string::npos);
}

}  // namespace
}  // namespace qm
