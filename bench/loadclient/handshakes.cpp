// handshakes: what one full TLS 1.3 handshake costs the server, with no socket
// and no proxy in the way. Client and server run in one thread over a BIO
// pair; only the server's SSL_do_handshake calls are timed, in thread CPU
// time, so the client's work and the loop's own do not count. X25519 only,
// with the certificate and key given, and the server issuing its default
// session tickets as a proxy would.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "net.hpp"
#include "stream.hpp"
#include "tools.hpp"

namespace qm::bench {
namespace {

constexpr size_t kBioBuffer = size_t{64} * 1024;
constexpr int kMaxRounds = 16;  // a TLS 1.3 handshake needs three

[[noreturn]] void dieTls(const std::string& what) {
  char text[256] = "no error queued";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  die(what + ": " + text);
}

SSL_CTX* makeServerContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) dieTls("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_set1_groups_list(ctx, "X25519") != 1) dieTls("X25519");
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) dieTls(cert);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) dieTls(key);
  if (SSL_CTX_check_private_key(ctx) != 1) dieTls(key + " does not match " + cert);
  return ctx;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One step of a side's handshake: true once it is complete.
bool advance(SSL* ssl, const char* side) {
  const int ret = SSL_do_handshake(ssl);
  if (ret == 1) return true;
  const int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return false;
  dieTls(std::string(side) + " handshake failed");
}

class Handshake {
 public:
  Handshake(SSL_CTX* clientCtx, SSL_CTX* serverCtx)
      : client_(SSL_new(clientCtx)), server_(SSL_new(serverCtx)) {
    if (client_ == nullptr || server_ == nullptr) dieTls("SSL_new");
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    if (BIO_new_bio_pair(&clientEnd, kBioBuffer, &serverEnd, kBioBuffer) != 1) {
      dieTls("BIO_new_bio_pair");
    }
    SSL_set_bio(client_, clientEnd, clientEnd);
    SSL_set_bio(server_, serverEnd, serverEnd);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
  }
  ~Handshake() {
    SSL_free(client_);
    SSL_free(server_);
  }
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Runs the handshake to its end; returns the server's CPU seconds.
  double run() {
    bool clientDone = false;
    bool serverDone = false;
    double spent = 0;
    for (int round = 0; round < kMaxRounds && !(clientDone && serverDone); ++round) {
      if (!clientDone) clientDone = advance(client_, "client");
      if (serverDone) continue;
      const double from = threadCpuSeconds();
      serverDone = advance(server_, "server");
      spent += threadCpuSeconds() - from;
    }
    if (!clientDone || !serverDone) die("handshake did not finish");
    check();
    return spent;
  }

 private:
  // The figure is only the one asked for if the handshake was full and
  // agreed on TLS 1.3 with X25519.
  void check() const {
    if (SSL_version(server_) != TLS1_3_VERSION) die("not TLS 1.3");
    if (SSL_session_reused(server_) != 0) die("the session was resumed");
    if (SSL_get_negotiated_group(server_) != NID_X25519) die("the group is not X25519");
  }

  SSL* client_;
  SSL* server_;
};

// "EC 256" or "RSA 2048": what the figure was measured with.
std::string keyName(SSL_CTX* ctx) {
  const EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx);
  const char* type = EVP_PKEY_get0_type_name(key);
  return std::string(type != nullptr ? type : "?") + " " + std::to_string(EVP_PKEY_get_bits(key));
}

}  // namespace

int runHandshakes(const Args& args) {
  const std::string suite = args.text("tls", "TLS_AES_128_GCM_SHA256");
  const int count = static_cast<int>(args.number("count", 1000));
  const int warmup = static_cast<int>(args.number("warmup", 20));
  if (count <= 0 || warmup < 0) die("--count must be positive and --warmup not negative");
  SSL_CTX* serverCtx = makeServerContext(args.required("cert"), args.required("key"));
  SSL_CTX* clientCtx = makeClientContext(suite);
  if (SSL_CTX_set1_groups_list(clientCtx, "X25519") != 1) dieTls("X25519");

  for (int i = 0; i < warmup; ++i) Handshake(clientCtx, serverCtx).run();
  double serverSeconds = 0;
  const auto from = Clock::now();
  for (int i = 0; i < count; ++i) serverSeconds += Handshake(clientCtx, serverCtx).run();
  const double elapsed = secondsBetween(from, Clock::now());

  std::printf(
      "{\"handshakes\": %d, \"key\": \"%s\", \"seconds\": %.3f, "
      "\"server_us_per_handshake\": %.1f}\n",
      count, keyName(serverCtx).c_str(), elapsed, serverSeconds / count * 1e6);
  SSL_CTX_free(clientCtx);
  SSL_CTX_free(serverCtx);
  return 0;
}

}  // namespace qm::bench
