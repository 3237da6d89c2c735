#include "sys/trim.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// Each set trims what it names and nothing more.
TEST(Trim, EachSetTakesOnlyItsOwnCharacters) {
  struct Case {
    std::string in;
    std::string ascii;    // trimAsciiSpace
    std::string spaces;   // trimSpaces
    std::string unicode;  // trimUnicodeSpace
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "\t\n\v\f\r", ""},
      {"  a b  ", "a b", "a b", "a b"},
      {"\ta\n", "a", "\ta\n", "a"},
      {"\u00A0a\u3000", "\u00A0a\u3000", "\u00A0a\u3000", "a"},
      {" \u2028 a \u0085", "\u2028 a \u0085", "\u2028 a \u0085", "a"},
      // A byte of a longer character alone is not white space.
      {"\xA0", "\xA0", "\xA0", "\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimAsciiSpace(c.in), c.ascii);
    EXPECT_EQ(trimSpaces(c.in), c.spaces);
    EXPECT_EQ(trimUnicodeSpace(c.in), c.unicode);
  }
  EXPECT_EQ(trimRightOf("name// ", "/ "), "name");
  EXPECT_EQ(trimRightOf("///", "/"), "");
}

}  // namespace
}  // namespace qm
