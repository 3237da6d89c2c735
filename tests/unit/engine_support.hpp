#pragma once
// Test support for the engine: loopback connections whose engine end is an
// Asio socket and whose other end is a plain descriptor that the test drives,
// a worker thread for the engine side, and an in-process TLS certificate.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tls/openssl_ptr.hpp"

namespace qm::enginetest {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The test's TLS peers write with OpenSSL, which cannot pass MSG_NOSIGNAL:
// a peer writing to a connection the engine closed must not end the test.
inline const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Upper bound of every wait in these tests; a wait that reaches it fails the
// test instead of hanging it.
inline constexpr std::chrono::seconds kPatience{60};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Runs an io_context on its own thread for the life of the object.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// One loopback TCP connection: `engine` belongs to `io`, `peer` to the test.
struct Connection {
  tcp::socket engine;
  Fd peer;
};

inline Connection connectLoopback(
    asio::io_context& io, const asio::ip::address& where = asio::ip::address_v4::loopback()) {
  tcp::acceptor acceptor(io, tcp::endpoint(where, 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  tcp::socket engine = acceptor.accept();
  return Connection{std::move(engine), Fd(peer.release())};
}

// Deterministic bytes that differ from one position and seed to the next.
inline std::string pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Sends `out` and receives until `want` bytes, the end of the stream or an
// error, both at once, over a non-blocking descriptor; with `ssl` through
// TLS (driving its handshake). Returns what was received.
inline std::string exchange(int fd, SSL* ssl, std::string_view out, size_t want) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string in;
  size_t sent = 0;
  bool open = true;
  std::string buffer(64 * 1024, '\0');
  const auto deadline = Clock::now() + kPatience;
  while (open && (sent < out.size() || in.size() < want) && Clock::now() < deadline) {
    bool progress = false;
    short events = 0;
    auto note =
        [&](int result) {  // readiness a failed call asks for; false when it failed for good
          if (ssl != nullptr) {
            const int err = SSL_get_error(ssl, result);
            if (err == SSL_ERROR_WANT_READ) events |= POLLIN;
            if (err == SSL_ERROR_WANT_WRITE) events |= POLLOUT;
            return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
          }
          return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        };
    if (sent < out.size()) {
      const size_t chunk = std::min<size_t>(out.size() - sent, 16 * 1024);
      const int n = ssl != nullptr
                        ? SSL_write(ssl, out.data() + sent, static_cast<int>(chunk))
                        : static_cast<int>(::send(fd, out.data() + sent, chunk, MSG_NOSIGNAL));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        progress = true;
      } else if (!note(n)) {
        break;
      } else if (ssl == nullptr) {
        events |= POLLOUT;
      }
    }
    if (in.size() < want) {
      const int n = ssl != nullptr ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))
                                   : static_cast<int>(::recv(fd, buffer.data(), buffer.size(), 0));
      if (n > 0) {
        in.append(buffer.data(), static_cast<size_t>(n));
        progress = true;
      } else if (n == 0 || !note(n)) {
        open = false;
      } else if (ssl == nullptr) {
        events |= POLLIN;
      }
    }
    if (!progress) {
      pollfd p{fd, static_cast<short>(events | POLLIN), 0};
      ::poll(&p, 1, 100);
    }
  }
  return in;
}

// Reads until the end of the stream or an error (a reset counts as the
// end); true when that happened within the patience limit.
inline bool seesEnd(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    if (n < 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }
  return false;
}

// A self-signed P-256 certificate for "localhost" and 127.0.0.1, made once.
struct TestIdentity {
  EvpPkeyPtr key;
  X509Ptr cert;

  static const TestIdentity& get() {
    static const TestIdentity identity = make();
    return identity;
  }

  // The certificate as PEM text, as a `ca_pem` item would hold it.
  std::string certPem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
  }

 private:
  static TestIdentity make() {
    TestIdentity id;
    id.key.reset(EVP_EC_gen("P-256"));
    id.cert.reset(X509_new());
    X509_set_version(id.cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(id.cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(id.cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(id.cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(id.cert.get(), name);
    X509_set_pubkey(id.cert.get(), id.key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, id.cert.get(), id.cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(id.cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(id.cert.get(), id.key.get(), EVP_sha256());
    return id;
  }
};

// A server context with the test identity; no session tickets, so nothing
// but the records under test follows the handshake.
inline std::shared_ptr<SSL_CTX> serverContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, TestIdentity::get().cert.get());
  SSL_CTX_use_PrivateKey(ctx, TestIdentity::get().key.get());
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return {ctx, SSL_CTX_free};
}

// A client context that accepts any server certificate.
inline std::shared_ptr<SSL_CTX> clientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return {ctx, SSL_CTX_free};
}

// The test's end of a TLS connection over a peer descriptor.
inline SslPtr peerSsl(SSL_CTX* ctx, int fd, bool server) {
  SslPtr ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  if (server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
  }
  return ssl;
}

}  // namespace qm::enginetest
