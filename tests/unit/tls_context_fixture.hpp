#pragma once
// Certificates made in-process once per test binary, tunnel records that carry
// them (turned into TLS settings as the engine does), and a TLS handshake
// between two SSL objects over an in-memory BIO pair.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "config/tls_settings.hpp"
#include "console/reporter.hpp"
#include "tls/openssl_ptr.hpp"

namespace qm::tlstest {

// Prints the builders' warnings to standard error without colour.
inline const Reporter monoReporter{true};

enum class KeyKind { EC, RSA };

struct TestCert {
  X509Ptr cert;
  EvpPkeyPtr key;
  std::string certPem;   // the certificate alone
  std::string chainPem;  // the certificate followed by its issuers up to (not including) the root
  std::string keyPem;
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline std::string toPem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(write(bio.get()) == 1, "PEM writing failed");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

inline void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  check(ext != nullptr, "bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `san` is an OpenSSL subjectAltName value such as "DNS:localhost,IP:127.0.0.1";
// a null issuer makes the certificate self-signed.
inline TestCert makeCert(const std::string& cn, const std::string& san, const TestCert* issuer,
                         bool ca, KeyKind kind = KeyKind::EC) {
  TestCert out;
  out.key.reset(kind == KeyKind::EC ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  check(out.key != nullptr, "key generation failed");
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  X509_set_pubkey(x, out.key.get());
  addExtension(x, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) addExtension(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!san.empty()) addExtension(x, issuerCert, NID_subject_alt_name, san);
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : out.key.get();
  check(X509_sign(x, signer, EVP_sha256()) > 0, "signing failed");
  out.certPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, x); });
  // An intermediate issuer's chain goes with the certificate; a root does not.
  const bool issuerIsRoot =
      issuer == nullptr || X509_check_issued(issuer->cert.get(), issuer->cert.get()) == X509_V_OK;
  out.chainPem = out.certPem + (issuerIsRoot ? "" : issuer->chainPem);
  out.keyPem = toPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

// The same certificate and key with `extra` appended to the chain it sends.
inline TestCert withAppended(const TestCert& c, const TestCert& extra) {
  return TestCert{share(c.cert.get()), share(c.key.get()), c.certPem, c.chainPem + extra.certPem,
                  c.keyPem};
}

// Every certificate the tests use, made on first use.
struct Certs {
  TestCert ca = makeCert("Test Root CA", "", nullptr, true);
  TestCert server = makeCert("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", &ca, false);
  TestCert client = makeCert("client", "", &ca, false);
  TestCert stranger = makeCert("stranger", "", nullptr, false);
  TestCert intermediate = makeCert("Test Intermediate CA", "", &ca, true);
  TestCert clientViaIntermediate = makeCert("client2", "", &intermediate, false);
  TestCert serverViaIntermediate = makeCert("localhost", "DNS:localhost", &intermediate, false);
  TestCert rsaServer =
      makeCert("rsa.test", "DNS:rsa.test,DNS:shared.test", &ca, false, KeyKind::RSA);
  TestCert ecServer = makeCert("ec.test", "DNS:ec.test,DNS:shared.test", &ca, false);
  TestCert selfSignedServer = makeCert("localhost", "DNS:localhost", nullptr, false);
  // Peers that append someone else's (public) certificate to their own chain.
  TestCert clientAppendingStranger = withAppended(client, stranger);
  TestCert serverAppendingStranger = withAppended(server, stranger);

  static const Certs& get() {
    static const Certs certs;
    return certs;
  }
};

inline CertKeyPair pairOf(const TestCert& c, const std::string& file = "cert.pem") {
  return CertKeyPair{file, "key.pem", c.chainPem, c.keyPem, ""};
}

inline CertItem itemOf(const std::string& pem, const std::string& file = "ca.pem") {
  return CertItem{file, pem};
}

// A tunnel whose listen side serves `server` and whose connect side dials
// "localhost" with TLS.
inline Tunnel tlsTunnel(const TestCert& server) {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 8443;
  t.Listen.Certs = {pairOf(server)};
  t.Connect.Addr = "localhost";
  t.Connect.Port = 443;
  t.Connect.ConnectTLS = true;
  return t;
}

// Sets a side's CA files and their texts together, as loading does.
template <class Side>
void setCa(Side& side, std::initializer_list<CertItem> items) {
  side.CACerts.setEmpty();
  side.CADatas.setEmpty();
  for (const auto& item : items) {
    side.CACerts.push_back(item.CertFile);
    side.CADatas.push_back(item);
  }
}

struct Handshake {
  SslPtr client;
  SslPtr server;
  bool clientDone = false;
  bool serverDone = false;
  bool exchanged = false;  // one byte went each way after both handshakes ended

  bool ok() const { return clientDone && serverDone && exchanged; }
};

inline bool step(SSL* ssl, bool& done, bool& failed) {
  if (done || failed) return false;
  const int rc = SSL_do_handshake(ssl);
  if (rc == 1) {
    done = true;
    return true;
  }
  const int err = SSL_get_error(ssl, rc);
  if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
  return failed;
}

inline bool sendByte(SSL* from, SSL* to) {
  char out = 'x', in = 0;
  return SSL_write(from, &out, 1) == 1 && SSL_read(to, &in, 1) == 1 && in == 'x';
}

// Runs both handshakes over a memory BIO pair until each side has finished or
// failed (bounded), then sends a byte each way: that also makes a TLS 1.3
// client read the server's verdict on its certificate and its tickets.
inline Handshake handshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx,
                           const std::function<void(SSL*)>& setupClient = {}) {
  Handshake h;
  h.server.reset(SSL_new(serverCtx));
  h.client.reset(SSL_new(clientCtx));
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  check(BIO_new_bio_pair(&clientBio, 0, &serverBio, 0) == 1, "BIO pair");
  SSL_set_bio(h.client.get(), clientBio, clientBio);
  SSL_set_bio(h.server.get(), serverBio, serverBio);
  SSL_set_connect_state(h.client.get());
  SSL_set_accept_state(h.server.get());
  if (setupClient) setupClient(h.client.get());
  bool clientFailed = false, serverFailed = false;
  for (int round = 0; round < 20; ++round) {
    step(h.client.get(), h.clientDone, clientFailed);
    step(h.server.get(), h.serverDone, serverFailed);
    if ((h.clientDone || clientFailed) && (h.serverDone || serverFailed)) break;
  }
  if (h.clientDone && h.serverDone) {
    h.exchanged =
        sendByte(h.server.get(), h.client.get()) && sendByte(h.client.get(), h.server.get());
  }
  ERR_clear_error();
  return h;
}

inline std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(cert, &buf);
  std::string der(reinterpret_cast<char*>(buf), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(buf);
  return der;
}

// Makes a client present `c` (with the rest of its chain) whenever asked,
// whatever the server's CA names: a client that is not ours.
inline void presentCert(SSL* ssl, const TestCert& c) {
  BioPtr bio(BIO_new_mem_buf(c.chainPem.data(), static_cast<int>(c.chainPem.size())));
  STACK_OF(X509)* chain = sk_X509_new_null();
  X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));  // the leaf itself
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain, x);
  ERR_clear_error();
  check(SSL_use_cert_and_key(ssl, c.cert.get(), c.key.get(), chain, 1) == 1, "client certificate");
  sk_X509_pop_free(chain, X509_free);
}

// Whether `ssl`'s peer presented `want` as its own certificate.
inline bool peerIs(SSL* ssl, const TestCert& want) {
  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  return peer && derOf(peer.get()) == derOf(want.cert.get());
}

}  // namespace qm::tlstest
