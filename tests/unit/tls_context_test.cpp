/*
 * Runs handshakes between contexts made by the server and client builders and checks who is
 * accepted, which certificate is sent and what reason a refusal leaves behind. Most tests are
 * tables: a case adjusts a tunnel's settings, both contexts are built from it, and the outcome is
 * read from the two SSL objects. The settings count twice on the client side, once when its
 * context is built and again when prepareClientSsl sets up the single connection, so a tunnel must
 * be fully adjusted before either step. The server half covers client authentication and pinning,
 * the client half covers names, trust roots and pins, and the last group covers which certificate
 * and chain each side picks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tls/client_context.hpp"
#include "tls/pinning.hpp"
#include "tls/server_context.hpp"
#include "tls_context_fixture.hpp"

namespace qm {
namespace {

using tlstest::Certs;
using tlstest::handshake;
using tlstest::itemOf;
using tlstest::monoReporter;
using tlstest::pairOf;
using tlstest::peerIs;
using tlstest::presentCert;
using tlstest::setCa;
using tlstest::TestCert;
using tlstest::tlsTunnel;

// Turns a failed build into a recorded test failure and a null pointer. The failure is not fatal,
// so a caller that goes on to use the context in a loop should stop on null itself.
std::shared_ptr<SSL_CTX> serverCtx(const Tunnel& t) {
  auto built = buildServerContext(listenTlsSettings(t), monoReporter);
  if (!built) ADD_FAILURE() << built.error().text;
  return built ? built->ctx : nullptr;
}

// The client builder hands back a context directly, not a result that may hold an error, so a null
// context is the only failure to look for.
std::shared_ptr<SSL_CTX> clientCtx(const Tunnel& t) {
  TLSContext built = buildClientContext(connectTlsSettings(t), monoReporter);
  EXPECT_TRUE(built.ctx);
  return built.ctx;
}

// Prepares the client SSL as the connector does, for `t`'s connect side.
std::function<void(SSL*)> prepared(const Tunnel& t) {
  // The tunnel is captured by value, so the returned function may outlive the caller's tunnel and
  // does not notice changes made to it afterwards.
  return [t](SSL* ssl) { ASSERT_TRUE(prepareClientSsl(ssl, connectTlsSettings(t))); };
}

// Prepares the client SSL and makes it present `cert` whenever asked.
std::function<void(SSL*)> presenting(const Tunnel& t, const TestCert* cert) {
  // The tunnel is copied but the certificate is held by pointer, so it must live until the
  // handshake is over. A null pointer means that the client presents nothing.
  return [t, cert](SSL* ssl) {
    ASSERT_TRUE(prepareClientSsl(ssl, connectTlsSettings(t)));
    if (cert != nullptr) presentCert(ssl, *cert);
  };
}

// A client that trusts the test CA and is configured with `cert` (when given).
Tunnel clientFor(const TestCert* cert) {
  // The server certificate only fills the listen side, which these clients do not use; what
  // matters is the connect side, adjusted below.
  Tunnel t = tlsTunnel(Certs::get().server);
  setCa(t.Connect, {itemOf(Certs::get().ca.certPem)});
  if (cert != nullptr) t.Connect.Certs = {pairOf(*cert)};
  return t;
}

// Tries each policy word against three clients. An empty or unrecognised word such as "whatever"
// acts like "no", and "Required" shows that case is ignored. "any" insists on a certificate but
// not on its issuer, "optional" checks the issuer only if one is sent, and "required" demands
// both.
TEST(ServerContext, ClientAuthPoliciesBehaveAsTheKeywordsSay) {
  const auto& k = Certs::get();
  // The values index both accepts and the clients array below, so the three orders have to stay
  // the same.
  enum Client { None, FromCa, Unknown };
  struct Case {
    const char* policy;
    bool asks;        // whether the server asks for a certificate
    bool accepts[3];  // for a client with no certificate, one from the CA, an unknown one
  } cases[] = {
      {"", false, {true, true, true}},          {"no", false, {true, true, true}},
      {"whatever", false, {true, true, true}},  {"request", true, {true, true, true}},
      {"any", true, {false, true, true}},       {"optional", true, {true, true, false}},
      {"required", true, {false, true, false}}, {"Required", true, {false, true, false}},
  };
  const TestCert* clients[] = {nullptr, &k.client, &k.stranger};
  for (const auto& c : cases) {
    Tunnel server = tlsTunnel(k.server);
    server.Listen.ClientAuth = c.policy;
    setCa(server.Listen, {itemOf(k.ca.certPem)});
    auto sctx = serverCtx(server);
    ASSERT_TRUE(sctx);
    for (int who : {None, FromCa, Unknown}) {
      SCOPED_TRACE(std::string(c.policy) + " / client " + std::to_string(who));
      Tunnel client = clientFor(nullptr);
      // The certificate is presented through the SSL object, not through the client's settings,
      // because a client configured with it could hold back one that the server's CA names do not
      // cover, and the unknown client would then look like one without a certificate.
      auto h = handshake(sctx.get(), clientCtx(client).get(), presenting(client, clients[who]));
      EXPECT_EQ(h.ok(), c.accepts[who]);
      // A certificate is sent only when asked for, and then reaches the server.
      if (h.ok() && who != None) {
        // When the server does not ask, the comparison has to come out false, since no certificate
        // reached it.
        EXPECT_EQ(peerIs(h.server.get(), *clients[who]), c.asks);
      }
    }
  }
}

// Pinning is an extra condition on top of the policy, and one list serves as both trust pool and
// pins. With "required" and only the CA listed, the client's chain verifies but the client is
// still refused, because a root that merely anchors the chain is no pin; adding the client's own
// certificate lets it in. "request" and "optional" stop accepting a client without a certificate
// once pins apply. A pinned certificate sent along with an unrelated chain does not count.
TEST(ServerContext, ClientVerifyCertPinsTheClientCertificates) {
  const auto& k = Certs::get();
  struct Case {
    const char* name;
    const char* policy;
    std::vector<CertItem> pinned;
    const TestCert* client;
    bool accepted;
  } cases[] = {
      {"any: pinned leaf", "any", {itemOf(k.client.certPem)}, &k.client, true},
      {"any: unknown but pinned", "any", {itemOf(k.stranger.certPem)}, &k.stranger, true},
      {"any: not pinned", "any", {itemOf(k.stranger.certPem)}, &k.client, false},
      {"any: sent chain holds a pinned certificate",
       "any",
       {itemOf(k.intermediate.certPem)},
       &k.clientViaIntermediate,
       true},
      {"request: no certificate", "request", {itemOf(k.client.certPem)}, nullptr, false},
      {"optional: no certificate", "optional", {itemOf(k.client.certPem)}, nullptr, false},
      {"required: CA pool only verifies, leaf is not in it",
       "required",
       {itemOf(k.ca.certPem)},
       &k.client,
       false},
      {"required: verified and pinned",
       "required",
       {itemOf(k.ca.certPem), itemOf(k.client.certPem, "pin.pem")},
       &k.client,
       true},
      {"required: pinned self-signed certificate is its own anchor",
       "required",
       {itemOf(k.stranger.certPem)},
       &k.stranger,
       true},
      {"required: a listed certificate is trusted without its CA",
       "required",
       {itemOf(k.clientViaIntermediate.certPem)},
       &k.clientViaIntermediate,
       true},
      {"any: a pinned certificate appended to an unrelated chain",
       "any",
       {itemOf(k.stranger.certPem)},
       &k.clientAppendingStranger,
       false},
      {"required: the same with a leaf that verifies",
       "required",
       {itemOf(k.ca.certPem), itemOf(k.stranger.certPem, "pin.pem")},
       &k.clientAppendingStranger,
       false},
      {"no client-auth: check never runs", "", {itemOf(k.client.certPem)}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel server = tlsTunnel(k.server);
    server.Listen.ClientAuth = c.policy;
    server.Listen.ClientVerify = "cert";
    // Both lists are emptied first so that only this case's items count, then filled in step: the
    // file name and its content share an index.
    server.Listen.CACerts.setEmpty();
    server.Listen.CADatas.setEmpty();
    for (const auto& item : c.pinned) {
      server.Listen.CACerts.push_back(item.CertFile);
      server.Listen.CADatas.push_back(item);
    }
    auto sctx = serverCtx(server);
    ASSERT_TRUE(sctx);
    // Our own client configured with the certificate, and a foreign one
    // that sends it regardless of the server's CA names.
    Tunnel client = clientFor(c.client);
    auto ours = handshake(sctx.get(), clientCtx(client).get(), prepared(client));
    EXPECT_EQ(ours.ok(), c.accepted);
    Tunnel plain = clientFor(nullptr);
    auto foreign = handshake(sctx.get(), clientCtx(plain).get(), presenting(plain, c.client));
    // Both clients must get the same verdict; a difference would mean that the outcome depends on
    // how the certificate was chosen and not on the pins.
    EXPECT_EQ(foreign.ok(), c.accepted);
  }
}

// The "any" policy does not look at the issuer, so the pin check is what refuses this client. The
// reason is read from the server's SSL, the side that did the checking.
TEST(ServerContext, PinnedRejectionIsReportedWithItsText) {
  const auto& k = Certs::get();
  Tunnel server = tlsTunnel(k.server);
  server.Listen.ClientAuth = "any";
  server.Listen.ClientVerify = "cert";
  setCa(server.Listen, {itemOf(k.stranger.certPem)});
  Tunnel client = clientFor(nullptr);
  auto sctx = serverCtx(server);
  auto h = handshake(sctx.get(), clientCtx(client).get(), presenting(client, &k.client));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(peerCheckFailure(h.server.get()), "Failed to verify client certificate");
}

// Shows how the name check, the chain check and the pin check combine on the client. The pin check
// needs the other two to succeed: a pinned certificate under a wrong name still fails, and the
// reported reason is the name and not the pin.
TEST(ClientContext, ServerVerificationOutcomes) {
  const auto& k = Certs::get();
  struct Case {
    const char* name;
    // Changes a tunnel that already trusts the test CA, so a case states only what differs from a
    // connection that succeeds.
    std::function<void(Tunnel&)> setup;
    bool accepted;
    const char* failure;  // peerCheckFailure on the client, when given
  } cases[] = {
      {"host name matches", [](Tunnel&) {}, true, nullptr},
      {"server-name overrides address",
       [](Tunnel& t) { t.Connect.Addr = "127.0.0.1", t.Connect.ServerName = "localhost"; }, true,
       nullptr},
      {"wrong host name", [](Tunnel& t) { t.Connect.ServerName = "other.example"; }, false,
       "hostname mismatch"},
      {"IP address with an IP SAN", [](Tunnel& t) { t.Connect.Addr = "127.0.0.1"; }, true, nullptr},
      {"IPv6 address with an IP SAN", [](Tunnel& t) { t.Connect.Addr = "::1"; }, true, nullptr},
      {"IP address not in the certificate", [](Tunnel& t) { t.Connect.Addr = "127.0.0.2"; }, false,
       "IP address mismatch"},
      {"unknown CA", [&](Tunnel& t) { setCa(t.Connect, {itemOf(k.stranger.certPem)}); }, false,
       "unable to get local issuer certificate"},
      {"system roots do not know the test CA", [](Tunnel& t) { setCa(t.Connect, {}); }, false,
       "unable to get local issuer certificate"},
      {"skip accepts a wrong name from an unknown CA",
       [&](Tunnel& t) {
         // Name and issuer are both wrong here, so acceptance shows that "skip" turns off the two
         // checks together.
         t.Connect.ServerVerify = "skip";
         t.Connect.ServerName = "other.example";
         setCa(t.Connect, {itemOf(k.stranger.certPem)});
       },
       true, nullptr},
      {"cert: verified and pinned",
       [&](Tunnel& t) {
         t.Connect.ServerVerify = "cert";
         // The list has to hold both items: the CA lets the chain verify, and the server's own
         // certificate is the pin.
         setCa(t.Connect, {itemOf(k.ca.certPem), itemOf(k.server.certPem, "pin.pem")});
       },
       true, nullptr},
      {"cert: verified but not pinned", [](Tunnel& t) { t.Connect.ServerVerify = "cert"; }, false,
       "Failed to verify server certificate"},
      {"cert: pinned but wrong name",
       [&](Tunnel& t) {
         t.Connect.ServerVerify = "cert";
         t.Connect.ServerName = "other.example";
         setCa(t.Connect, {itemOf(k.ca.certPem), itemOf(k.server.certPem, "pin.pem")});
       },
       false, "hostname mismatch"},
  };
  Tunnel listen = tlsTunnel(k.server);
  // One server context serves all the cases, because only the client's settings vary.
  auto sctx = serverCtx(listen);
  ASSERT_TRUE(sctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t = clientFor(nullptr);
    // Has to run before the next line, which builds the context from the tunnel and copies it for
    // the connection.
    c.setup(t);
    auto h = handshake(sctx.get(), clientCtx(t).get(), prepared(t));
    EXPECT_EQ(h.ok(), c.accepted);
    if (c.failure != nullptr) {
      EXPECT_EQ(peerCheckFailure(h.client.get()), c.failure);
    }
  }
}

// Both servers send a certificate from the pin list in addition to their own, and both chains lead
// to the trusted CA. What separates them is whether the pinned certificate issued the server's:
// the appended stranger did not, the intermediate did.
TEST(ClientContext, ServerCheckCountsOnlyCertificatesThatIssuedTheServers) {
  const auto& k = Certs::get();
  struct {
    const char* name;
    const TestCert* server;
    bool accepted;
  } cases[] = {
      {"pinned certificate merely appended", &k.serverAppendingStranger, false},
      {"pinned intermediate that issued the server's certificate", &k.serverViaIntermediate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sctx = serverCtx(tlsTunnel(*c.server));
    Tunnel t = clientFor(nullptr);
    t.Connect.ServerVerify = "cert";
    // The second item holds two certificates in one PEM text, so the test also relies on each
    // certificate in an item being read, not just the first.
    setCa(t.Connect,
          {itemOf(k.ca.certPem), itemOf(k.stranger.certPem + k.intermediate.certPem, "pins.pem")});
    auto h = handshake(sctx.get(), clientCtx(t).get(), prepared(t));
    EXPECT_EQ(h.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(peerCheckFailure(h.client.get()), "Failed to verify server certificate");
    }
  }
}

TEST(ClientContext, ServerNameIsSentOnlyWhenItIsAHostName) {
  const auto& k = Certs::get();
  auto sctx = serverCtx(tlsTunnel(k.server));
  struct {
    const char* addr;
    const char* serverName;
    const char* sni;  // nullptr: none sent
  } cases[] = {
      {"localhost", "", "localhost"},
      {"127.0.0.1", "", nullptr},
      {"::1", "", nullptr},
      {"127.0.0.1", "localhost", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Tunnel t = clientFor(nullptr);
    t.Connect.Addr = c.addr;
    t.Connect.ServerName = c.serverName;
    auto h = handshake(sctx.get(), clientCtx(t).get(), prepared(t));
    ASSERT_TRUE(h.ok());
    // Read from the server's SSL, so this is the name that arrived and not merely the one the
    // client meant to send.
    const char* sni = SSL_get_servername(h.server.get(), TLSEXT_NAMETYPE_host_name);
    if (c.sni == nullptr) {
      EXPECT_EQ(sni, nullptr);
    } else {
      EXPECT_STREQ(sni, c.sni);
    }
  }
}

// With nothing to compare the certificate against, preparation itself has to fail, before a
// handshake starts. Under "skip" no name is needed, so the same empty address is accepted.
TEST(ClientContext, AnEmptyServerNameCannotBeVerified) {
  Tunnel t = clientFor(nullptr);
  t.Connect.Addr = "";
  auto ctx = clientCtx(t);
  SslPtr ssl(SSL_new(ctx.get()));
  EXPECT_FALSE(prepareClientSsl(ssl.get(), connectTlsSettings(t)));
  t.Connect.ServerVerify = "skip";
  // The changed setting needs a new context, and the SSL has to be created again because it
  // belongs to the context it was made from.
  ctx = clientCtx(t);
  ssl.reset(SSL_new(ctx.get()));
  EXPECT_TRUE(prepareClientSsl(ssl.get(), connectTlsSettings(t)));
}

// The system roots must be reachable from a client context however they are
// looked up: find the first certificate of the system bundle by its subject.
TEST(ClientContext, SystemRootsAreReachable) {
  // Uses the bundle path built into OpenSSL; a machine without that file skips the test instead of
  // failing it.
  BioPtr bundle(BIO_new_file(X509_get_default_cert_file(), "r"));
  if (!bundle) GTEST_SKIP() << "no system certificate bundle";
  X509Ptr root(PEM_read_bio_X509(bundle.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(root);
  Tunnel t = clientFor(nullptr);
  setCa(t.Connect, {});
  auto ctx = clientCtx(t);
  // The lookup goes through a store context because that also consults the store's lookup methods,
  // such as a hashed directory that loads certificates on demand. Listing the objects already in
  // memory would miss those.
  OpensslPtr<X509_STORE_CTX, X509_STORE_CTX_free> sctx(X509_STORE_CTX_new());
  // No certificate or chain is passed, since the context is used for a lookup and not for a
  // verification.
  ASSERT_EQ(X509_STORE_CTX_init(sctx.get(), SSL_CTX_get_cert_store(ctx.get()), nullptr, nullptr),
            1);
  // The returned object belongs to the caller, hence the owning pointer.
  OpensslPtr<X509_OBJECT, X509_OBJECT_free> found(X509_STORE_CTX_get_obj_by_subject(
      sctx.get(), X509_LU_X509, X509_get_subject_name(root.get())));
  EXPECT_TRUE(found);
}

// SSL_CERT_FILE names other roots than the system's: they must be the ones
// trusted, even though the system's directory is hashed.
TEST(ClientContext, SystemRootsHonourSslCertFile) {
  const auto& k = Certs::get();
  // A writable array and not a string literal, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/qm-roots-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, k.ca.certPem.data(), k.ca.certPem.size()),
            static_cast<ssize_t>(k.ca.certPem.size()));
  close(fd);
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied before the variable is changed, since setenv may invalidate the pointer that getenv
  // returned.
  const std::string saved = old != nullptr ? old : "";
  setenv("SSL_CERT_FILE", path, 1);
  Tunnel t = clientFor(nullptr);
  setCa(t.Connect, {});
  // This is the only step that runs with the changed variable. By the time of the handshake the
  // environment is restored and the file is gone, so the test also requires that the roots were
  // read during the build.
  auto ctx = clientCtx(t);
  // An unset variable and an empty one are different states, so the pointer decides here and not
  // the saved text.
  if (old != nullptr) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  unlink(path);
  auto sctx = serverCtx(tlsTunnel(k.server));
  EXPECT_TRUE(handshake(sctx.get(), ctx.get(), prepared(t)).ok());
}

// The server goes by name first, then by what the client can verify, and falls back to the first
// certificate in its list. For "shared.test" with the ECDSA pair listed first and a client limited
// to RSA signatures, both names match, the first pair cannot sign, and the RSA pair is served.
TEST(Certificates, ServerPicksByNameAndKeyType) {
  const auto& k = Certs::get();
  struct Case {
    const char* name;
    std::vector<const TestCert*> certs;
    const char* sni;
    const char* sigalgs;  // the client's signature algorithms, when limited
    const TestCert* expected;
  } cases[] = {
      {"second matches the name", {&k.rsaServer, &k.ecServer}, "ec.test", nullptr, &k.ecServer},
      {"first matches the name", {&k.rsaServer, &k.ecServer}, "rsa.test", nullptr, &k.rsaServer},
      {"no name matches: the first",
       {&k.ecServer, &k.rsaServer},
       "none.test",
       nullptr,
       &k.ecServer},
      {"no server name: the first", {&k.rsaServer, &k.ecServer}, nullptr, nullptr, &k.rsaServer},
      {"one certificate, another name: that one", {&k.ecServer}, "none.test", nullptr, &k.ecServer},
      {"both match, client signs RSA only",
       {&k.ecServer, &k.rsaServer},
       "shared.test",
       "RSA-PSS+SHA256:RSA+SHA256",
       &k.rsaServer},
      {"both match, client signs ECDSA only",
       {&k.rsaServer, &k.ecServer},
       "shared.test",
       "ECDSA+SHA256",
       &k.ecServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel server = tlsTunnel(k.server);
    // The fixture's tunnel brings its own certificate, which would otherwise stand first and
    // become the fallback.
    server.Listen.Certs.setEmpty();
    for (const auto* cert : c.certs) server.Listen.Certs.push_back(pairOf(*cert));
    Tunnel client = clientFor(nullptr);
    // Names such as "none.test" are on no certificate here, so with verification on, the handshake
    // could fail before showing what was picked.
    client.Connect.ServerVerify = "skip";
    // The temporary contexts last until the end of this statement, and each SSL keeps its own
    // reference, so the objects in h stay usable afterwards. The lambda sets the name itself and
    // does not call prepareClientSsl, so a null sni really sends none.
    auto h = handshake(serverCtx(server).get(), clientCtx(client).get(), [&](SSL* ssl) {
      if (c.sni != nullptr) SSL_set_tlsext_host_name(ssl, c.sni);
      if (c.sigalgs != nullptr) SSL_set1_sigalgs_list(ssl, c.sigalgs);
    });
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(peerIs(h.client.get(), *c.expected));
  }
}

// The client trusts only the root, so the handshake holds only if the server
// sends the intermediate that issued its certificate, alone or among others.
TEST(Certificates, ServerSendsTheChainOfItsCertificate) {
  const auto& k = Certs::get();
  // The second set adds an unrelated certificate, because a server that chooses among several must
  // also send the chain that belongs to the chosen one.
  const std::vector<std::vector<const TestCert*>> sets = {
      {&k.serverViaIntermediate},
      {&k.serverViaIntermediate, &k.ecServer},
  };
  for (const auto& certs : sets) {
    SCOPED_TRACE(certs.size());
    Tunnel server = tlsTunnel(k.server);
    server.Listen.Certs.setEmpty();
    for (const auto* cert : certs) server.Listen.Certs.push_back(pairOf(*cert));
    Tunnel client = clientFor(nullptr);
    auto h = handshake(serverCtx(server).get(), clientCtx(client).get(), prepared(client));
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(peerIs(h.client.get(), k.serverViaIntermediate));
  }
}

// The only TLS 1.2 suite on offer needs an RSA key to authenticate the server, so the ECDSA
// certificate has to be passed over although it is listed first and no name was sent.
TEST(Certificates, Tls12ServerPicksAKeyTheOfferedSuitesCanUse) {
  const auto& k = Certs::get();
  Tunnel server = tlsTunnel(k.server);
  server.Listen.Certs = {pairOf(k.ecServer), pairOf(k.rsaServer)};
  Tunnel client = clientFor(nullptr);
  client.Connect.ServerVerify = "skip";
  // The client also offers its TLS 1.3 suites; the server stops at TLS 1.2.
  server.Listen.Custom = "maxversion: tls1.2";
  // SSL_set_cipher_list affects suites up to TLS 1.2 only, so the client's TLS 1.3 suites remain
  // on offer and must not mislead the server's choice.
  auto h = handshake(serverCtx(server).get(), clientCtx(client).get(),
                     [](SSL* ssl) { SSL_set_cipher_list(ssl, "ECDHE-RSA-AES128-GCM-SHA256"); });
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(SSL_version(h.server.get()), TLS1_2_VERSION);
  EXPECT_TRUE(peerIs(h.client.get(), k.rsaServer));
}

// The server announces its CA names when it asks, and the client goes through its certificates in
// the configured order for one they cover. Under "optional" a certificate from another CA would
// break the handshake while sending none is accepted, so holding back the stranger's is what keeps
// the second case working.
TEST(Certificates, ClientOffersACertificateTheServerAccepts) {
  const auto& k = Certs::get();
  Tunnel server = tlsTunnel(k.server);
  server.Listen.ClientAuth = "optional";
  setCa(server.Listen, {itemOf(k.ca.certPem)});
  auto sctx = serverCtx(server);
  struct {
    const char* name;
    std::vector<const TestCert*> certs;
    const TestCert* sent;  // nullptr: none
  } cases[] = {
      {"skips one from another CA", {&k.stranger, &k.client}, &k.client},
      {"sends none rather than one from another CA", {&k.stranger}, nullptr},
      {"first acceptable one", {&k.client, &k.clientViaIntermediate}, &k.client},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel client = clientFor(nullptr);
    for (const auto* cert : c.certs) client.Connect.Certs.push_back(pairOf(*cert));
    auto h = handshake(sctx.get(), clientCtx(client).get(), prepared(client));
    ASSERT_TRUE(h.ok());
    if (c.sent == nullptr) {
      // The get0 call takes no reference, so there is nothing to free even if a certificate were
      // returned.
      EXPECT_EQ(SSL_get0_peer_certificate(h.server.get()), nullptr);
    } else {
      EXPECT_TRUE(peerIs(h.server.get(), *c.sent));
    }
  }
}

}  // namespace
}  // namespace qm
