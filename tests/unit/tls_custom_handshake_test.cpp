// Custom settings as the peers see them: handshakes between contexts built
// from tunnel records whose custom texts set them.

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "tls/client_context.hpp"
#include "tls/server_context.hpp"
#include "tls_context_fixture.hpp"

namespace qm {
namespace {

using tlstest::Certs;
using tlstest::handshake;
using tlstest::tlsTunnel;

// `server` is null when its context could not be built; peers() has recorded the failure by then.
struct Peers {
  std::shared_ptr<SSL_CTX> server, client;
};

// A server with `serverCustom` and a client with `clientCustom` that skips
// verification (these tests are about the settings, not the certificates).
Peers peers(const char* serverCustom, const char* clientCustom = "") {
  Tunnel t = tlsTunnel(Certs::get().rsaServer);
  t.Listen.Certs.push_back(tlstest::pairOf(Certs::get().server));
  t.Listen.Custom = serverCustom;
  t.Connect.Custom = clientCustom;
  t.Connect.ServerVerify = "skip";
  auto server = buildServerContext(listenTlsSettings(t), tlstest::monoReporter);
  EXPECT_TRUE(server);
  // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot stand in one that returns a
  // value. A failed build therefore hands on a null context instead of reading an empty result.
  return {server ? server->ctx : nullptr,
          buildClientContext(connectTlsSettings(t), tlstest::monoReporter).ctx};
}

std::function<void(SSL*)> clientVersions(int min, int max) {
  return [=](SSL* ssl) {
    // Older versions need OpenSSL's security level 0 on the client.
    if (min < TLS1_2_VERSION) SSL_set_security_level(ssl, 0);
    // These replace the limits the connection took over from its context, so a version limit in
    // the client's custom text has no effect on a connection set up this way.
    SSL_set_min_proto_version(ssl, min);
    SSL_set_max_proto_version(ssl, max);
  };
}

TEST(CustomHandshake, ProtocolVersions) {
  struct {
    const char* server;
    int clientMin, clientMax;
    int expected;  // 0: the handshake fails
  } cases[] = {
      {"", TLS1_VERSION, TLS1_1_VERSION, 0},  // TLS 1.2 is the default lowest version
      {"", TLS1_VERSION, TLS1_3_VERSION, TLS1_3_VERSION},
      {"", TLS1_2_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
      {"minversion: tls1.3", TLS1_2_VERSION, TLS1_2_VERSION, 0},
      {"minversion: tls1.3", TLS1_2_VERSION, TLS1_3_VERSION, TLS1_3_VERSION},
      {"maxversion: tls1.2", TLS1_2_VERSION, TLS1_3_VERSION, TLS1_2_VERSION},
  };
  // The highest version both sides allow wins: "minversion: tls1.3" gives TLS 1.3 with a client
  // from 1.2 to 1.3, and has nothing in common with a client that stops at 1.2.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / client up to " + std::to_string(c.clientMax));
    Peers p = peers(c.server);
    auto h = handshake(p.server.get(), p.client.get(), clientVersions(c.clientMin, c.clientMax));
    EXPECT_EQ(h.ok(), c.expected != 0);
    if (h.ok()) {
      EXPECT_EQ(SSL_version(h.server.get()), c.expected);
    }
  }
}

TEST(CustomHandshake, ClientSideVersionsApplyToo) {
  Peers p = peers("", "maxversion: tls1.2");
  // No version is set on the connection, so the limit to TLS 1.2 can only come from the client's
  // custom text.
  auto h = handshake(p.server.get(), p.client.get());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(SSL_version(h.client.get()), TLS1_2_VERSION);
}

TEST(CustomHandshake, CipherSuitesInTheServersOrder) {
  struct {
    const char* server;
    const char* clientCiphers;  // the TLS 1.2 client's offer, in its own order
    const char* expected;       // nullptr: the handshake fails
  } cases[] = {
      {"ciphersuites: ecdhe_rsa-aes_256_gcm_sha384, ecdhe_rsa-aes_128_gcm_sha256",
       "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"ciphersuites: ecdhe_rsa-aes_128_gcm_sha256", "ECDHE-RSA-AES256-GCM-SHA384", nullptr},
      // Suites OpenSSL does not offer leave TLS 1.2 without any suite.
      {"ciphersuites: rsa-rc4_128_sha, ecdhe_rsa-3des_ede_cbc_sha", "ALL", nullptr},
  };
  // In the first row the client puts AES128 first and the server AES256. AES256 wins, so the
  // server's order decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Peers p = peers(c.server);
    auto h = handshake(p.server.get(), p.client.get(), [&](SSL* ssl) {
      // OpenSSL keeps TLS 1.3 suites out of this cipher list. Without the pin to TLS 1.2 the peers
      // could agree on TLS 1.3, and the rows that expect a failure would succeed.
      clientVersions(TLS1_2_VERSION, TLS1_2_VERSION)(ssl);
      SSL_set_cipher_list(ssl, c.clientCiphers);
    });
    ASSERT_EQ(h.ok(), c.expected != nullptr);
    if (h.ok()) {
      EXPECT_STREQ(SSL_get_cipher_name(h.server.get()), c.expected);
    }
  }
}

TEST(CustomHandshake, UnservableSuitesStillAllowTls13) {
  Peers p = peers("ciphersuites: rsa-rc4_128_sha");
  auto h = handshake(p.server.get(), p.client.get());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(SSL_version(h.server.get()), TLS1_3_VERSION);
}

TEST(CustomHandshake, CurvePreferences) {
  struct {
    const char* server;
    const char* client;
    int expectedNid;  // 0: the handshake fails
  } cases[] = {
      {"", "curvepreferences: p384", NID_secp384r1},
      {"curvepreferences: p521", "curvepreferences: p256, p521", NID_secp521r1},
      {"curvepreferences: x25519, x25519", "curvepreferences: x25519", NID_X25519},
      {"curvepreferences: p256", "curvepreferences: x25519", 0},
  };
  // The third row names one curve twice: the repeat must neither stop the context from being built
  // nor the curve from being agreed on.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.client);
    Peers p = peers(c.server, c.client);
    auto h = handshake(p.server.get(), p.client.get());
    EXPECT_EQ(h.ok(), c.expectedNid != 0);
    if (h.ok()) {
      // OpenSSL reports a NID here, not the TLS group id that the options store: p521 is
      // NID_secp521r1 here but 25 in curvePreferences.
      EXPECT_EQ(SSL_get_negotiated_group(h.client.get()), c.expectedNid);
    }
  }
}

// Up to TLS 1.2 the server takes the group in its own order of preference.
TEST(CustomHandshake, Tls12ServerPrefersItsOwnCurveOrder) {
  Peers p = peers("curvepreferences: p521, p256", "curvepreferences: p256, p521");
  auto h =
      handshake(p.server.get(), p.client.get(), clientVersions(TLS1_2_VERSION, TLS1_2_VERSION));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(SSL_get_negotiated_group(h.client.get()), NID_secp521r1);
}

TEST(CustomHandshake, ApplicationProtocols) {
  struct {
    const char* server;
    const char* client;
    bool ok;
    const char* selected;  // "" when none
  } cases[] = {
      {"nextprotos: h2, http/1.1", "nextprotos: http/1.1, h2", true, "h2"},
      {"nextprotos: h2,,http/1.1", "nextprotos: http/1.1", true, "http/1.1"},
      {"nextprotos: h2", "nextprotos: imap", false, ""},
      {"nextprotos: h2", "", true, ""},
      {"", "nextprotos: h2", true, ""},
  };
  // A missing match is an error only when both sides name protocols; if one side names none, the
  // handshake completes without a protocol. An empty name in the server's list is passed over.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.client);
    Peers p = peers(c.server, c.client);
    auto h = handshake(p.server.get(), p.client.get());
    EXPECT_EQ(h.ok(), c.ok);
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    // The name comes with a length and no terminating zero. With nothing selected the length is 0,
    // which gives the "" of the table.
    SSL_get0_alpn_selected(h.client.get(), &proto, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), c.selected);
  }
}

TEST(CustomHandshake, NoOverlapEndsWithTheNoApplicationProtocolAlert) {
  Peers p = peers("nextprotos: h2", "nextprotos: imap");
  SslPtr server(SSL_new(p.server.get())), client(SSL_new(p.client.get()));
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // Each SSL takes over its half of the pair and frees it, so the test must not free the BIOs
  // itself.
  SSL_set_bio(client.get(), cb, cb);
  SSL_set_bio(server.get(), sb, sb);
  // ERR_get_error returns the oldest entry of this thread's queue, so one left by an earlier test
  // would be taken for the alert.
  ERR_clear_error();
  // The order matters: the first call sends the ClientHello and finds no answer yet, the server
  // then reads it and replies with the alert, and only the second client call reads that alert.
  EXPECT_NE(SSL_connect(client.get()), 1);
  EXPECT_NE(SSL_accept(server.get()), 1);
  EXPECT_NE(SSL_connect(client.get()), 1);
  const unsigned long err = ERR_get_error();
  EXPECT_EQ(ERR_GET_REASON(err), SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL)
      << ERR_reason_error_string(err);
  ERR_clear_error();
}

TEST(CustomHandshake, SessionTickets) {
  struct {
    const char* server;
    int version;
    bool ticket;
  } cases[] = {
      {"", TLS1_3_VERSION, true},
      {"", TLS1_2_VERSION, true},
      {"sessionticketsdisabled: true", TLS1_3_VERSION, false},
      {"sessionticketsdisabled: true", TLS1_2_VERSION, false},
      {"sessionticketsdisabled: true; sessionticketsdisabled: false", TLS1_3_VERSION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / " + std::to_string(c.version));
    Peers p = peers(c.server);
    auto h = handshake(p.server.get(), p.client.get(), clientVersions(c.version, c.version));
    ASSERT_TRUE(h.ok());
    // A TLS 1.3 server sends tickets after the handshake proper, so this needs a client that has
    // read on past it. SSL_OP_NO_TICKET alone does not stop TLS 1.3 tickets in OpenSSL, so the two
    // "disabled" rows can fail independently.
    EXPECT_EQ(SSL_SESSION_has_ticket(SSL_get_session(h.client.get())) == 1, c.ticket);
  }
}

TEST(CustomHandshake, DynamicRecordSizingTravelsWithTheContext) {
  for (const char* text :
       {"", "dynamicrecordsizingdisabled: false", "dynamicrecordsizingdisabled: true"}) {
    SCOPED_TRACE(text);
    // The setting is worded as "disabled" and the result as enabled, so only the text with "true"
    // expects false; leaving the setting out counts as enabled.
    const bool expected = std::string_view(text).find("true") == std::string_view::npos;
    Tunnel t = tlsTunnel(Certs::get().server);
    t.Listen.Custom = text;
    t.Connect.Custom = text;
    auto server = buildServerContext(listenTlsSettings(t), tlstest::monoReporter);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->dynamicRecordSizing, expected);
    EXPECT_EQ(buildClientContext(connectTlsSettings(t), tlstest::monoReporter).dynamicRecordSizing,
              expected);
  }
}

}  // namespace
}  // namespace qm
