// HAProxy reading the same ticket key file: a ticket it issues decrypts here,
// and one issued here resumes there. Both sides then read the file's bytes
// the same way (name, AES key, HMAC key) and pick the same encrypting key.

#include <gtest/gtest.h>

#include "haproxy_fixture.hpp"
#include "tls_ticket_keys_support.hpp"

namespace qm {
namespace {

using tlstest::Certs;
using tlstest::handshake;
using tlstest::keyFile;
using tlstest::keyNameOf;
using tlstest::plainClient;
using tlstest::randomKeyLines;
using tlstest::serverWithKeys;
using tlstest::SessionPtr;
using tlstest::ticketKeyName;

// A TLS frontend with the ticket key file, on a port of its own.
struct TlsFrontend {
  haproxytest::Haproxy haproxy;
  std::uint16_t port = haproxytest::freePort();

  explicit TlsFrontend(const std::string& keys) {
    const auto& server = Certs::get().server;
    const std::string crt = haproxy.file("crt.pem", server.chainPem + server.keyPem);
    const std::string keyFile = haproxy.file("keys", keys);
    started = haproxy.start(
        "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n"
        "  timeout server 30s\nfrontend tls\n  bind 127.0.0.1:" +
        std::to_string(port) + " ssl crt " + crt + " tls-ticket-keys " + keyFile +
        "\n  default_backend none\nbackend none\n  server nowhere 127.0.0.1:" +
        std::to_string(haproxytest::freePort()) + "\n");
  }

  // A TLS handshake with it, offering `session` when given; the socket is
  // closed again by closeConnection.
  SslPtr connect(SSL_CTX* client, SSL_SESSION* session) const {
    const int fd = haproxytest::connectTo(AF_INET, port);
    if (fd < 0) return nullptr;
    SslPtr ssl(SSL_new(client));
    SSL_set_fd(ssl.get(), fd);
    if (session != nullptr) SSL_set_session(ssl.get(), session);
    if (SSL_connect(ssl.get()) != 1) {
      close(fd);
      return nullptr;
    }
    return ssl;
  }

  static void closeConnection(SSL* ssl) { close(SSL_get_fd(ssl)); }

  bool started = false;
};

// What the decryption of a ticket came to, and the session context it held.
struct TicketOutcome {
  SSL_TICKET_STATUS status = SSL_TICKET_EMPTY;
  std::string sessionContext;
};

SSL_TICKET_RETURN recordTicket(SSL* /*ssl*/, SSL_SESSION* session, const unsigned char* /*key*/,
                               size_t /*len*/, SSL_TICKET_STATUS status, void* arg) {
  auto* outcome = static_cast<TicketOutcome*>(arg);
  outcome->status = status;
  if (session != nullptr) {
    unsigned int len = 0;
    const unsigned char* ctx = SSL_SESSION_get0_id_context(session, &len);
    outcome->sessionContext.assign(ctx, ctx + len);
  }
  switch (status) {
    case SSL_TICKET_SUCCESS:
      return SSL_TICKET_RETURN_USE;
    case SSL_TICKET_SUCCESS_RENEW:
      return SSL_TICKET_RETURN_USE_RENEW;
    default:
      return SSL_TICKET_RETURN_IGNORE_RENEW;
  }
}

TEST(TicketKeysHaproxy, TicketsCrossBothWays) {
  ASSERT_TRUE(haproxytest::installed()) << "HAProxy is missing: run scripts/install-deps";
  const auto lines = randomKeyLines(4);
  const std::string file = keyFile(lines);
  const TlsFrontend haproxy(file);
  ASSERT_TRUE(haproxy.started);
  const auto client = plainClient(TLS1_2_VERSION);

  // HAProxy's ticket: made with the same key this file makes us encrypt with,
  // and it decrypts here.
  const SslPtr fromHaproxy = haproxy.connect(client.get(), nullptr);
  ASSERT_TRUE(fromHaproxy);
  const SessionPtr haproxySession(SSL_get1_session(fromHaproxy.get()));
  TlsFrontend::closeConnection(fromHaproxy.get());
  EXPECT_EQ(ticketKeyName(haproxySession.get()), keyNameOf(lines[2]));

  const auto ours = serverWithKeys(file);
  TicketOutcome outcome;
  SSL_CTX_set_session_ticket_cb(ours.get(), nullptr, recordTicket, &outcome);
  auto h = handshake(ours.get(), client.get(),
                     [&](SSL* ssl) { SSL_set_session(ssl, haproxySession.get()); });
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(outcome.status, SSL_TICKET_SUCCESS);
  ASSERT_FALSE(outcome.sessionContext.empty());

  // Our ticket, under HAProxy's session context (sessions only resume in the
  // context that made them), resumes at HAProxy.
  const auto* sid = reinterpret_cast<const unsigned char*>(outcome.sessionContext.data());
  SSL_CTX_set_session_id_context(ours.get(), sid,
                                 static_cast<unsigned int>(outcome.sessionContext.size()));
  auto fresh = handshake(ours.get(), client.get());
  ASSERT_TRUE(fresh.ok());
  const SessionPtr ourSession(SSL_get1_session(fresh.client.get()));
  EXPECT_EQ(ticketKeyName(ourSession.get()), keyNameOf(lines[2]));
  const SslPtr resumed = haproxy.connect(client.get(), ourSession.get());
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(SSL_session_reused(resumed.get()));
  TlsFrontend::closeConnection(resumed.get());
}

}  // namespace
}  // namespace qm
