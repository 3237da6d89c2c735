#include "tls/pinning.hpp"

#include <gtest/gtest.h>

#include "tls/pem.hpp"
#include "tls_context_fixture.hpp"

namespace qm {
namespace {

using tlstest::Certs;
using tlstest::TestCert;

std::vector<unsigned char> der(const TestCert& c) {
  const std::string d = tlstest::derOf(c.cert.get());
  return {d.begin(), d.end()};
}

std::string pemWithLabel(const TestCert& c, const std::string& label) {
  return encodePem(PemBlock{label, {}, der(c)});
}

TEST(PinnedCheck, MatchesAnySentCertificateAgainstAnyBlock) {
  const auto& k = Certs::get();
  auto truncated = der(k.server);
  truncated.pop_back();
  struct Case {
    const char* name;
    std::vector<std::vector<unsigned char>> peer;
    std::vector<std::string> pems;
    bool accepted;
  } cases[] = {
      {"the leaf itself", {der(k.server)}, {k.server.certPem}, true},
      {"any type label", {der(k.server)}, {pemWithLabel(k.server, "TRUSTED THING")}, true},
      {"a chain certificate",
       {der(k.clientViaIntermediate), der(k.intermediate)},
       {k.intermediate.certPem},
       true},
      {"one of several blocks, text around them",
       {der(k.client)},
       {"junk\n" + k.ca.certPem + "between\n" + k.client.certPem + k.server.certPem + "tail"},
       true},
      {"a later text", {der(k.client)}, {k.ca.certPem, k.client.certPem}, true},
      {"the issuer does not count", {der(k.client)}, {k.ca.certPem}, false},
      {"no texts", {der(k.server)}, {}, false},
      {"no peer certificate", {}, {k.server.certPem}, false},
      {"a shorter body", {truncated}, {k.server.certPem}, false},
      {"a text without blocks", {der(k.server)}, {"not pem at all"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = pinnedCheck(c.peer, c.pems, kClientCheckRejected);
    EXPECT_EQ(bool(st), c.accepted);
    if (!st) {
      EXPECT_EQ(st.error().text, "Failed to verify client certificate");
    }
  }
  auto st = pinnedCheck({}, {}, kServerCheckRejected);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Failed to verify server certificate");
}

}  // namespace
}  // namespace qm
