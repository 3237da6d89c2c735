// Address texts split back into host and port, and the accept back-off.

#include <chrono>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "engine/accept_backoff.hpp"
#include "engine/host_port.hpp"
#include "gtest/gtest.h"

namespace qm {
namespace {

// For a refused text, `host` and `port` are mere fillers and are not compared.
struct SplitCase {
  std::string text;
  bool ok;
  std::string host;
  uint16_t port;
};

// A port is digits only, from 0 to 65535: 65535 passes, while 65536, a sign, a trailing letter or
// nothing at all is refused. An IPv6 host needs brackets, which are removed from the result, so
// "[::1]:443" gives "::1" and "::1:443" fails.
TEST(SplitHostPort, AcceptsWhatJoinHostPortBuildsAndNothingLoose) {
  const std::vector<SplitCase> cases = {
      {"127.0.0.1:80", true, "127.0.0.1", 80},
      {"[::1]:443", true, "::1", 443},
      {":8080", true, "", 8080},
      {"localhost:0", true, "localhost", 0},
      {"[fe80::1%lo]:65535", true, "fe80::1%lo", 65535},
      // An address already in brackets is bracketed again by joinHostPort.
      {"[[::1]]:443", false, "", 0},
      {"::1:443", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:99999999999999999999", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:8o", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"[::1]", false, "", 0},
      {"[::1]x:1", false, "", 0},
      {"[::1:1", false, "", 0},
      {"a]b:1", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<HostPort> got = splitHostPort(c.text);
    // Asserted because the branches below read either the value or the error, and only one of them
    // exists.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text);
    if (c.ok) {
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      // The error must quote the whole input, so that a message shows which address was wrong.
      EXPECT_NE(got.error().text.find(c.text), std::string::npos) << got.error().text;
    }
  }
}

// The host must come back without the brackets that joining adds to "::1", and an empty host must
// stay empty.
TEST(SplitHostPort, RoundTripsJoinHostPort) {
  for (const char* host : {"10.0.0.2", "::1", "example.org", ""}) {
    Result<HostPort> got = splitHostPort(joinHostPort(host, 8080));
    ASSERT_TRUE(got) << host;
    EXPECT_EQ(got->host, host);
    EXPECT_EQ(got->port, 8080);
  }
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecondAndStartsOverAfterSuccess) {
  using std::chrono::milliseconds;
  AcceptBackoff backoff;
  std::vector<milliseconds> got(10);
  // Each call returns the current pause and moves on to the next. The eighth gives 640 ms;
  // doubling again would give 1280, so the ninth is held at 1000 and the tenth stays there.
  for (auto& pause : got) pause = backoff.next();
  const std::vector<milliseconds> want = {milliseconds{5},   milliseconds{10},  milliseconds{20},
                                          milliseconds{40},  milliseconds{80},  milliseconds{160},
                                          milliseconds{320}, milliseconds{640}, milliseconds{1000},
                                          milliseconds{1000}};
  EXPECT_EQ(got, want);
  // Without this the next pause would be 1000 ms again.
  backoff.reset();
  EXPECT_EQ(backoff.next(), milliseconds{5});
}

}  // namespace
}  // namespace qm
