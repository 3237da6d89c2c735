#pragma once
// One client connection of a load tool: a non-blocking TCP socket, optionally
// wrapped in a TLS client session, with readiness-style read and write.

#include <openssl/ssl.h>

#include <cstddef>
#include <span>
#include <string>

namespace qm::bench {

// What a step of I/O came to. WantRead/WantWrite: wait for that readiness and
// call again.
enum class Io { Done, WantRead, WantWrite, Eof, Error };

struct IoResult {
  Io status;
  size_t bytes = 0;
};

// A TLS 1.3 client context offering only `suite` (an OpenSSL TLS 1.3 suite
// name), verifying nothing and never resuming a session, so that every
// connection is a full handshake.
SSL_CTX* makeClientContext(const std::string& suite);

class Stream {
 public:
  // Takes ownership of fd; ctx may be null for a plain connection.
  Stream(int fd, SSL_CTX* ctx);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }

  // Done at once for a plain connection.
  Io handshake();
  IoResult read(std::span<char> buf);
  IoResult write(std::span<const char> buf);

 private:
  Io sslStatus(int ret);

  int fd_;
  SSL* ssl_ = nullptr;
};

// epoll interest for a step that returned `io`.
unsigned interestFor(Io io);

}  // namespace qm::bench
