#include "tls/cert_expiry.hpp"

#include <gtest/gtest.h>

#include "tls_context_fixture.hpp"

namespace qm {
namespace {

using tlstest::makeCert;
using tlstest::toPem;

// A certificate of `cn` that ends at `notAfter` ("YYYYMMDDHHMMSSZ"). Only its
// dates are read, so it is not signed again after the change.
std::string certEndingAt(const std::string& cn, const char* notAfter) {
  tlstest::TestCert c = makeCert(cn, "DNS:" + cn, nullptr, false);
  EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(c.cert.get()), notAfter), 1);
  return toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, c.cert.get()); });
}

TEST(CertExpiry, ExpiredAndSoonExpiringCertificatesOfAChain) {
  const std::time_t now = 1893456000;  // 2030-01-01 00:00:00 UTC
  const std::string pem = certEndingAt("expired", "20291231120000Z") + "text between blocks\n" +
                          "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                          certEndingAt("soon", "20300110083000Z") +
                          certEndingAt("later", "20300301000000Z") +
                          certEndingAt("edge", "20300115000000Z");
  const auto found = expiringCertificates(pem, now, std::chrono::days(14));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].subject, "CN=expired");
  EXPECT_EQ(found[0].notAfter, "2029-12-31 12:00:00 UTC");
  EXPECT_TRUE(found[0].expired);
  EXPECT_EQ(found[1].subject, "CN=soon");
  EXPECT_EQ(found[1].notAfter, "2030-01-10 08:30:00 UTC");
  EXPECT_FALSE(found[1].expired);
  // Exactly at the end of the window still counts.
  EXPECT_EQ(found[2].subject, "CN=edge");
  EXPECT_FALSE(found[2].expired);

  EXPECT_TRUE(expiringCertificates(pem, now - 86400 * 30, std::chrono::days(14)).empty());
  EXPECT_TRUE(expiringCertificates("no PEM here", now, std::chrono::days(14)).empty());
}

TEST(CertExpiry, EarliestNotAfterOfAFileAsUnixTime) {
  const std::string chain = certEndingAt("leaf", "20300301000000Z") +
                            "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                            certEndingAt("intermediate", "20300110083000Z");
  EXPECT_EQ(earliestNotAfter(chain), std::time_t{1894264200});  // 2030-01-10 08:30:00 UTC
  EXPECT_EQ(earliestNotAfter(certEndingAt("one", "19700101000100Z")), std::time_t{60});
  EXPECT_EQ(earliestNotAfter("no PEM here"), std::nullopt);
}

}  // namespace
}  // namespace qm
