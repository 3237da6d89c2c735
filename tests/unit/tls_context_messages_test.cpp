// What the context builders report: warnings that leave a certificate or CA
// item out, invalid custom settings, and a listen side left without any
// certificate.

#include <gtest/gtest.h>

#include "tls/client_context.hpp"
#include "tls/custom.hpp"
#include "tls/server_context.hpp"
#include "tls_context_fixture.hpp"

namespace qm {
namespace {

using tlstest::Certs;
using tlstest::handshake;
using tlstest::itemOf;
using tlstest::pairOf;
using tlstest::peerIs;
using tlstest::setCa;
using tlstest::TestCert;
using tlstest::tlsTunnel;

// Warning tests search for this label literally, so it has to stay equal to what the builders
// print for the fixture's tunnel.
constexpr const char* kName = "<127.0.0.1:8443 -> localhost:443>";

// Collects what is reported through its reporter, as a reload collects the
// warnings it answers with.
struct Captured {
  std::string text;
  // The lambda keeps the address of this object, so a Captured must stay where it was built: the
  // reporter of a copy would still append to the original's text. Messages are joined without a
  // separator, so the line breaks the tests expect are part of the messages themselves.
  Reporter reporter{true, [this](std::string_view message) { text += message; }};
};

// Pairs a valid key with text that holds no PEM block, so the certificate half is what fails to
// load. The file name is never opened here; it serves to tell one warning from another.
CertKeyPair brokenPair(const std::string& file) {
  return CertKeyPair{file, "key.pem", "no certificate here", Certs::get().server.keyPem, ""};
}

// A certificate with a 1024-bit RSA key, which OpenSSL's default security
// level refuses although the pair itself builds.
const TestCert& weakCert() {
  // Built on the first call and shared afterwards, which avoids generating another RSA key and
  // keeps the returned reference valid until the program ends.
  static const TestCert weak = [] {
    TestCert c;
    c.key.reset(EVP_RSA_gen(1024));
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    // Starting a minute in the past keeps the certificate from being "not yet valid" when it is
    // used in the same second it was made.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    // Takes the issuer from the certificate's own subject, which is still empty, so both names
    // agree as a self-signed certificate needs.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, c.key.get());
    // The signature covers the fields set above, so signing has to come last; a later change to
    // them would invalidate it.
    X509_sign(x, c.key.get(), EVP_sha256());
    // From here the smart pointer owns x; the raw pointer stays usable below because c is still
    // alive.
    c.cert.reset(x);
    c.certPem = c.chainPem = tlstest::toPem([&](BIO* b) { return PEM_write_bio_X509(b, x); });
    c.keyPem = tlstest::toPem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return c;
  }();
  return weak;
}

// Each of the first two pairs fails for its own reason, one on unreadable text and one on its key
// size, and neither stops the loop from reaching the good third pair. The handshake then shows
// that the surviving certificate is the one served.
TEST(ServerContextMessages, ABadCertificateIsLeftOutWithAWarning) {
  const auto& k = Certs::get();
  Tunnel t = tlsTunnel(k.server);
  t.Listen.Certs = {brokenPair("/etc/broken.pem"), pairOf(weakCert(), "/etc/weak.pem"),
                    pairOf(k.server)};
  Captured captured;
  auto built = buildServerContext(listenTlsSettings(t), captured.reporter);
  const std::string& err = captured.text;
  ASSERT_TRUE(built);
  EXPECT_NE(err.find("WARNING: Failed to load server certificate: /etc/broken.pem.\n"
                     "         Error: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARNING: Failed to load server certificate: /etc/weak.pem.\n"
                     "         Error: "),
            std::string::npos)
      << err;
  Tunnel client = t;
  // Only the presented certificate matters here, so the client's own checks are switched off.
  client.Connect.ServerVerify = "skip";
  auto h = handshake(built->ctx.get(),
                     buildClientContext(connectTlsSettings(client), captured.reporter).ctx.get());
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(peerIs(h.client.get(), k.server));
}

// With both pairs left out the build itself fails. The result carries the final error, while the
// reasons for each pair are found only in the reporter's text.
TEST(ServerContextMessages, NoCertificateLeftIsAnError) {
  Tunnel t = tlsTunnel(Certs::get().server);
  t.Listen.Certs = {brokenPair("a.pem"), brokenPair("b.pem")};
  Captured captured;
  auto built = buildServerContext(listenTlsSettings(t), captured.reporter);
  const std::string& err = captured.text;
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text, "no server certificate is set");
  EXPECT_NE(err.find("certificate: a.pem."), std::string::npos);
  EXPECT_NE(err.find("certificate: b.pem."), std::string::npos);
}

// Comparing the whole text, not searching in it, proves that there is one warning, that no
// "Error:" line follows it, and that the good CA item adds nothing.
TEST(ServerContextMessages, ACaFileWithoutCertificatesIsAWarningWithoutErrorText) {
  const auto& k = Certs::get();
  Tunnel t = tlsTunnel(k.server);
  t.Listen.ClientAuth = "required";
  setCa(t.Listen, {itemOf("nothing useful", "/etc/empty.pem"), itemOf(k.ca.certPem)});
  Captured captured;
  auto built = buildServerContext(listenTlsSettings(t), captured.reporter);
  EXPECT_EQ(captured.text, "WARNING: Falied to load CA certificate file: /etc/empty.pem.\n");
  ASSERT_TRUE(built);
  // The good item still verifies clients.
  Tunnel client = t;
  setCa(client.Connect, {itemOf(k.ca.certPem)});
  client.Connect.Certs = {pairOf(k.client)};
  // A failing ASSERT inside the lambda leaves only the lambda, not the test, so the handshake
  // result still needs its own check.
  auto h = handshake(
      built->ctx.get(), buildClientContext(connectTlsSettings(client), captured.reporter).ctx.get(),
      [&](SSL* ssl) { ASSERT_TRUE(prepareClientSsl(ssl, connectTlsSettings(client))); });
  EXPECT_TRUE(h.ok());
}

// A valid setting placed before the unknown one does not rescue the build: the server side returns
// an error where the client side, tested further down, only warns and goes on.
TEST(ServerContextMessages, InvalidListenSettingsFailTheBuildAfterItsWarnings) {
  Tunnel t = tlsTunnel(Certs::get().server);
  t.Listen.Custom = "minversion: tls1.2; bogus: 1";
  const std::string unknown = "Unknown custom setting: \"bogus\"";
  Captured captured;
  auto built = buildServerContext(listenTlsSettings(t), captured.reporter);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text, unknown);
  // The settings are the failure even when no certificate is left either.
  t.Listen.Certs = {brokenPair("a.pem")};
  // The captured text still holds what the first build reported. The search for a.pem below
  // remains conclusive because only this second build was given that pair.
  built = buildServerContext(listenTlsSettings(t), captured.reporter);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text, unknown);
  EXPECT_NE(captured.text.find("certificate: a.pem."), std::string::npos) << captured.text;
  // The check a start-up or reload decides by agrees with the build.
  auto checked = checkCustom(t.Listen.Custom, true);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, unknown);
}

// Errors quote the setting in its canonical spelling, whatever case was typed: "maxversion: tls9"
// comes back as "maxVersion: tls9". In the cipher suite case the trailing comma leaves an empty
// last entry, and that empty entry is what the message shows after the name. The same ALPN text
// appears twice with different results because the server flag decides the outcome.
TEST(CustomCheck, ReadsTheTextAndAsksOpenSsl) {
  struct Case {
    const char* text;
    bool server;
    const char* error;  // empty: valid
  } cases[] = {
      {"maxversion: tls9", false, "Invalid custom setting: \"maxVersion: tls9\""},
      {"ciphersuites: rsa-aes_128_cbc_sha,", true, "Invalid custom setting: \"cipherSuites: \""},
      // Reads, but a client cannot send an empty ALPN name; a server can hold one.
      {"nextprotos: h2,,imap", false, "invalid application protocol name \"\""},
      {"nextprotos: h2,,imap", true, ""},
      {"MaxVersion: TLS1.3; nextprotos: h2", false, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = checkCustom(c.text, c.server);
    // The streamed error text is evaluated only if the expectation fails, so error() is not called
    // on a valid result.
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().text;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, c.error);
    }
  }
}

// The client builder returns a usable context despite three separate problems, and reports them in
// a fixed order: certificate, CA, custom settings. The certificate warning identifies the pair by
// its zero-based position, so the broken second pair shows up as " - 1".
TEST(ClientContextMessages, WarningsAndTheSettingsAppliedSoFar) {
  const auto& k = Certs::get();
  Tunnel t = tlsTunnel(k.server);
  t.Connect.Certs = {pairOf(k.client), brokenPair("/etc/c.pem")};
  setCa(t.Connect, {itemOf(k.ca.certPem), itemOf("", "/etc/none.pem")});
  t.Connect.Custom = "minversion: tls1.3; foo: 1; maxversion: tls1.2";
  Captured captured;
  TLSContext built = buildClientContext(connectTlsSettings(t), captured.reporter);
  const std::string& err = captured.text;
  ASSERT_TRUE(built.ctx);
  const std::string certWarning =
      "WARNING: Failed to load client certificate and private key: " + std::string(kName) +
      " - 1.\n         Error: ";
  const std::string caWarning = "WARNING: Falied to load CA certificate file: /etc/none.pem.\n";
  const std::string customWarning = "WARNING: Tunnel " + std::string(kName) +
                                    " connect settings is invalid.\n         Error: Unknown "
                                    "custom setting: \"foo\".\n";
  const size_t certAt = err.find(certWarning), caAt = err.find(caWarning),
               customAt = err.find(customWarning);
  // These must stop the test, since comparing positions is meaningless once one of them is npos.
  ASSERT_NE(certAt, std::string::npos) << err;
  ASSERT_NE(caAt, std::string::npos) << err;
  ASSERT_NE(customAt, std::string::npos) << err;
  EXPECT_LT(certAt, caAt);
  EXPECT_LT(caAt, customAt);
  // Settings are applied from left to right until "foo" stops them: the minimum before it took
  // effect, the maximum after it did not. OpenSSL returns 0 for a maximum that was never limited.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(built.ctx.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(built.ctx.get()), 0);
}

// The empty CA item causes a warning when the pool is loaded, as the previous test shows, so
// silence here means that the pool was not read at all.
TEST(ClientContextMessages, SkipLoadsNoCaPool) {
  Tunnel t = tlsTunnel(Certs::get().server);
  t.Connect.ServerVerify = "skip";
  setCa(t.Connect, {itemOf("", "/etc/none.pem")});
  Captured captured;
  TLSContext built = buildClientContext(connectTlsSettings(t), captured.reporter);
  EXPECT_EQ(captured.text, "");
  EXPECT_EQ(SSL_CTX_get_verify_mode(built.ctx.get()), SSL_VERIFY_NONE);
}

}  // namespace
}  // namespace qm
