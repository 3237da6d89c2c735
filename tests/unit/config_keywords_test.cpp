/*
 * Checks the lookup of policy words in a tunnel. Known words and empty texts give no result;
 * otherwise the result tells the side of the tunnel and an error text with the key, the value and
 * the accepted words.
 */
#include "config/keywords.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

TEST(FindUnknownKeyword, AcceptsTheWordsAndTheEmptyText) {
  struct {
    const char* clientAuth;
    const char* clientVerify;
    const char* serverVerify;
  } cases[] = {
      {"", "", ""},         {"request", "cert", "skip"},  {"any", "", "cert"},
      {"optional", "", ""}, {"required", "cert", "cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.clientAuth) + "/" + c.clientVerify + "/" + c.serverVerify);
    Tunnel t;
    t.Listen.ClientAuth = c.clientAuth;
    t.Listen.ClientVerify = c.clientVerify;
    t.Connect.ServerVerify = c.serverVerify;
    EXPECT_FALSE(findUnknownKeyword(t));
  }
}

TEST(FindUnknownKeyword, NamesTheKeyTheValueAndTheWords) {
  struct {
    const char* clientAuth;
    const char* clientVerify;
    const char* serverVerify;
    // True for client-auth and client-verify, false for server-verify. The row with x, y and z
    // expects true, so the listen side is looked at first.
    bool listenSide;
    // The beginning of the expected text; with nullptr only the side is checked.
    const char* error;
  } cases[] = {
      {"require", "", "", true,
       R"(client-auth "require" is unknown: use "request", "any", "optional" or "required" )"
       R"((empty: no client certificate))"},
      {"no", "", "", true, nullptr},
      {"", "certs", "", true,
       R"(client-verify "certs" is unknown: use "cert" (empty: no pinning))"},
      {"", "", "none", false,
       R"(server-verify "none" is unknown: use "skip" or "cert" (empty: ordinary verification))"},
      // The first one found wins; values are shown escaped.
      {"x", "y", "z", true, nullptr},
      {"a\x1b[0m", "", "", true, R"(client-auth "a\u001b[0m" is unknown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientAuth);
    Tunnel t;
    t.Listen.ClientAuth = c.clientAuth;
    t.Listen.ClientVerify = c.clientVerify;
    t.Connect.ServerVerify = c.serverVerify;
    const auto unknown = findUnknownKeyword(t);
    // A fatal check, since the lines below dereference the result.
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->listenSide, c.listenSide);
    if (c.error != nullptr) {
      // Comparing only the beginning lets the row with the escape byte stop before the list of
      // accepted words.
      EXPECT_TRUE(unknown->error.text.starts_with(c.error)) << unknown->error.text;
    }
  }
}

}  // namespace
}  // namespace qm
