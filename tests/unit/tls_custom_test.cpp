/*
 * Checks how a custom text becomes TLS options and how these reach an OpenSSL context, without any
 * handshake. applyCustom reads the text into a TLSOptions and refuses unknown names and bad
 * values; applyOptions then sets the options on an SSL_CTX and refuses combinations that cannot
 * work. The tests keep the two stages apart: a text that applyOptions must refuse has to get
 * through applyCustom first. The cipher suite table is checked on its own against what the linked
 * library reports.
 */
#include "tls/custom.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <map>
#include <set>

#include "tls/cipher_suites.hpp"
#include "tls/openssl_ptr.hpp"

namespace qm {
namespace {

struct CustomCase {
  const char* text;
  const char* error;  // nullptr: the text is accepted
  TLSOptions want;    // the options after reading, also after a failure
};

// Builds a row's expected options from the defaults, so that a row states only what differs. The
// parameter is a plain function pointer, which accepts only lambdas without captures.
TLSOptions with(void (*set)(TLSOptions&)) {
  TLSOptions o;
  set(o);
  return o;
}

// Items end at semicolons, and one without a colon is skipped, whereas ": anything" has an empty
// name and is refused. Setting names and versions are read in any letter case, but "True" is no
// valid flag and "P-256" no valid curve. Errors quote a known setting in its own spelling and the
// trimmed value as written, except that suite names appear in lower case.
const CustomCase kCustomCases[] = {
    {"", nullptr, {}},
    {" ; ;\t;  ", nullptr, {}},
    {"no colon anywhere; still none", nullptr, {}},
    {"MinVersion: TLS1.2; MaxVersion: TLS1.3", nullptr,
     with([](TLSOptions& o) { o.minVersion = 0x0303, o.maxVersion = 0x0304; })},
    {"\tmaxversion\t:\tssl3.0\n", nullptr, with([](TLSOptions& o) { o.maxVersion = 0x0300; })},
    {"minversion: tls1.0; minversion: tls1.1", nullptr,
     with([](TLSOptions& o) { o.minVersion = 0x0302; })},
    {"maxversion: tls1.4", "Invalid custom setting: \"maxVersion: tls1.4\"", {}},
    {"maxversion:", "Invalid custom setting: \"maxVersion: \"", {}},
    {"minVersion:  Tls1.5 ", "Invalid custom setting: \"minVersion: Tls1.5\"", {}},
    {"ciphersuites: ECDHE_RSA-AES_128_GCM_SHA256, ecdhe_rsa-chacha20_poly1305_sha256", nullptr,
     with([](TLSOptions& o) {
       // The ids follow the order of the text, which is the order of preference.
       o.cipherSuites = {0xc02f, 0xcca8};
     })},
    {"ciphersuites: rsa-aes_128_cbc_sha, rsa-aes_128_cbc_sha", nullptr, with([](TLSOptions& o) {
       // Reading keeps repeats. A repeated setting is different: the later one replaces the whole
       // list, as the row with two ciphersuites items shows.
       o.cipherSuites = {0x002f, 0x002f};
     })},
    {"ciphersuites: rsa-aes_128_cbc_sha, ECDHE_RSA-AES_999",
     "Invalid custom setting: \"cipherSuites: ecdhe_rsa-aes_999\"",
     {}},
    {"ciphersuites: rsa-aes_128_cbc_sha,", "Invalid custom setting: \"cipherSuites: \"", {}},
    {"ciphersuites: rsa-aes_128_cbc_sha; ciphersuites: rsa-aes_256_cbc_sha", nullptr,
     with([](TLSOptions& o) { o.cipherSuites = {0x0035}; })},
    {"curvepreferences: X25519, P256", nullptr, with([](TLSOptions& o) {
       // These are TLS group ids: x25519 is 29, p256 is 23, p384 is 24 and p521 is 25.
       o.curvePreferences = {29, 23};
     })},
    {"curvepreferences: p384,p521,p384", nullptr, with([](TLSOptions& o) {
       o.curvePreferences = {24, 25, 24};
     })},
    {"curvepreferences: P-256", "Invalid custom setting: \"CurvePreferences: P-256\"", {}},
    {"curvepreferences: x25519,", "Invalid custom setting: \"CurvePreferences: \"", {}},
    {"sessionticketsdisabled: true", nullptr,
     with([](TLSOptions& o) { o.sessionTicketsDisabled = true; })},
    {"sessionticketsdisabled: true; SessionTicketsDisabled: false", nullptr, {}},
    {"sessionticketsdisabled: True",
     "Invalid custom setting: \"SessionTicketsDisabled: True\"",
     {}},
    {"dynamicrecordsizingdisabled: true", nullptr,
     with([](TLSOptions& o) { o.dynamicRecordSizingDisabled = true; })},
    {"DynamicRecordSizingDisabled: yes",
     "Invalid custom setting: \"DynamicRecordSizingDisabled: yes\"",
     {}},
    {"nextprotos: h2, imap", nullptr, with([](TLSOptions& o) {
       o.nextProtos = std::vector<std::string>{"h2", "imap"};
     })},
    {"nextprotos: h2,,imap", nullptr, with([](TLSOptions& o) {
       // Empty names survive reading, and "nextprotos:" gives a list of one empty name, not an
       // empty list. Whether they are acceptable is decided later, in applyOptions.
       o.nextProtos = std::vector<std::string>{"h2", "", "imap"};
     })},
    {"nextprotos:", nullptr,
     with([](TLSOptions& o) { o.nextProtos = std::vector<std::string>{""}; })},
    {"nextprotos: x-proto:v1 ,H2", nullptr, with([](TLSOptions& o) {
       // Only the first colon separates name from value, so "x-proto:v1" stays whole. Protocol
       // names keep their letter case.
       o.nextProtos = std::vector<std::string>{"x-proto:v1", "H2"};
     })},
    {"foo: bar", "Unknown custom setting: \"foo\"", {}},
    {"  FOO Bar : 1", "Unknown custom setting: \"foo bar\"", {}},
    {": anything", "Unknown custom setting: \"\"", {}},
    {"minversion: tls1.2; foo: 1; maxversion: tls1.3", "Unknown custom setting: \"foo\"",
     with([](TLSOptions& o) { o.minVersion = 0x0303; })},
    {"ciphersuites: rsa-aes_128_cbc_sha; curvepreferences: p256, bogus; minversion: tls1.3",
     "Invalid custom setting: \"CurvePreferences: bogus\"",
     with([](TLSOptions& o) { o.cipherSuites = {0x002f}; })},
};

// Items take effect one by one, so those before the bad one stay: "minversion: tls1.2; foo: 1;
// maxversion: tls1.3" leaves minVersion at 0x0303 and maxVersion unset. A single list is all or
// nothing: "p256, bogus" stores no curve.
TEST(ApplyCustom, ReadsEveryItemOrStopsAtTheFirstBadOne) {
  for (const auto& c : kCustomCases) {
    SCOPED_TRACE(c.text);
    TLSOptions got;
    auto st = applyCustom(c.text, got);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, c.error);
    }
    EXPECT_TRUE(got == c.want);
  }
}

TEST(ApplyCustom, LeavesSettingsTheTextDoesNotName) {
  TLSOptions got;
  got.minVersion = 0x0304;
  got.nextProtos = std::vector<std::string>{"h2"};
  ASSERT_TRUE(applyCustom("maxversion: tls1.3", got));
  EXPECT_EQ(got.minVersion, 0x0304);
  EXPECT_EQ(got.maxVersion, 0x0304);
  EXPECT_EQ(got.nextProtos, std::vector<std::string>{"h2"});
}

// The OpenSSL spelling of each suite must name the suite with the table's id;
// a typo there would silently leave a configured suite out.
TEST(CipherSuiteNames, OpensslNamesCarryTheTableIds) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  ASSERT_TRUE(ctx);
  // COMPLEMENTOFALL adds the suites without encryption that ALL leaves out, so `known` is as
  // complete as this library allows.
  ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0"), 1);
  std::map<std::string, uint16_t> known;
  // The stack belongs to the context and must not be freed here.
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
    // The protocol id is the two-byte number used on the wire, as in the table; SSL_CIPHER_get_id
    // would put further high bits in front of it.
    known[SSL_CIPHER_get_name(c)] = SSL_CIPHER_get_protocol_id(c);
  }
  std::set<std::string_view> names;
  std::set<uint16_t> ids;
  for (const auto& suite : cipherSuiteNames) {
    SCOPED_TRACE(suite.name);
    names.insert(suite.name);
    ids.insert(suite.id);
    EXPECT_EQ(cipherSuiteId(suite.name), suite.id);
    EXPECT_EQ(opensslCipherName(suite.id), suite.opensslName);
    auto it = known.find(std::string(suite.opensslName));
    // An OpenSSL build may leave out RC4 and 3DES, so only those may be missing. The search is for
    // lower case, which the table's names must therefore use.
    const bool legacy = suite.name.find("rc4") != std::string_view::npos ||
                        suite.name.find("3des") != std::string_view::npos;
    if (it == known.end()) {
      EXPECT_TRUE(legacy) << suite.opensslName << " unknown to OpenSSL";
    } else {
      EXPECT_EQ(it->second, suite.id);
    }
  }
  // The sets drop repeats, so equal sizes prove that no name and no id occurs twice in the table.
  EXPECT_EQ(names.size(), cipherSuiteNames.size());
  EXPECT_EQ(ids.size(), cipherSuiteNames.size());
  EXPECT_FALSE(cipherSuiteId("TLS_AES_128_GCM_SHA256"));
}

TEST(ApplyOptions, VersionsDefaultToTls12AsTheLowest) {
  struct {
    const char* text;
    long min, max;
  } cases[] = {
      {"", TLS1_2_VERSION, 0},
      {"minversion: tls1.3", TLS1_3_VERSION, 0},
      {"minversion: tls1.0; maxversion: tls1.2", TLS1_VERSION, TLS1_2_VERSION},
      {"maxversion: tls1.2", TLS1_2_VERSION, TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool server : {true, false}) {
      SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
      TLSOptions options;
      ASSERT_TRUE(applyCustom(c.text, options));
      ASSERT_TRUE(applyOptions(options, ctx.get(), server));
      EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), c.min);
      EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), c.max);
    }
  }
}

// Each value here is valid by itself; only the combination, or what the library can serve, is
// refused. "maxversion: tls1.1" fails because the unset minimum counts as tls1.2. The ssl3.0 row
// relies on an OpenSSL built without SSL 3.0, which is its default.
TEST(ApplyOptions, RefusesSettingsUnderWhichNoHandshakeCompletes) {
  struct {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"minversion: tls1.3; maxversion: tls1.2",
       "Invalid custom setting: \"minVersion: tls1.3\" is above \"maxVersion: tls1.2\""},
      {"maxversion: tls1.1",
       "Invalid custom setting: the default lowest version tls1.2 is above \"maxVersion: "
       "tls1.1\""},
      {"maxversion: tls1.2; ciphersuites: rsa-rc4_128_sha, rsa-3des_ede_cbc_sha",
       "Invalid custom setting: \"cipherSuites\" holds no suite this TLS library can serve "
       "with the versions allowed (tls1.2 to tls1.2)"},
      // GCM suites exist from TLS 1.2 on only.
      {"minversion: tls1.0; maxversion: tls1.1; ciphersuites: ecdhe_rsa-aes_128_gcm_sha256",
       "Invalid custom setting: \"cipherSuites\" holds no suite this TLS library can serve "
       "with the versions allowed (tls1.0 to tls1.1)"},
      {"minversion: ssl3.0; maxversion: ssl3.0",
       "Invalid custom setting: this TLS library can serve none of the versions allowed "
       "(ssl3.0 to ssl3.0)"},
      // TLS 1.3 suites are not chosen by cipherSuites, so TLS 1.3 still works.
      {"ciphersuites: rsa-rc4_128_sha", nullptr},
      {"maxversion: tls1.2; ciphersuites: rsa-rc4_128_sha, ecdhe_rsa-aes_128_gcm_sha256", nullptr},
      {"minversion: tls1.3; maxversion: tls1.3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool server : {true, false}) {
      SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
      TLSOptions options;
      ASSERT_TRUE(applyCustom(c.text, options));
      const Status applied = applyOptions(options, ctx.get(), server);
      // Success is turned into an empty text, so one comparison covers both outcomes and prints
      // the message if they differ.
      EXPECT_EQ(applied ? std::string() : applied.error().text, c.error ? c.error : "");
    }
  }
}

// ALPN sends each name behind a one-byte length and forbids empty ones. A client has to send its
// list, so it refuses them; a server only compares its list with the client's.
TEST(ApplyOptions, ClientRefusesAlpnNamesThatCannotBeSent) {
  for (const char* text : {"nextprotos: h2,,imap", "nextprotos:"}) {
    SCOPED_TRACE(text);
    TLSOptions options;
    ASSERT_TRUE(applyCustom(text, options));
    SslCtxPtr client(SSL_CTX_new(TLS_client_method()));
    EXPECT_FALSE(applyOptions(options, client.get(), false));
    SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
    EXPECT_TRUE(applyOptions(options, server.get(), true));
  }
}

}  // namespace
}  // namespace qm
