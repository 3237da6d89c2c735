#pragma once
// One client connection of a load tool: a non-blocking TCP socket, optionally
// wrapped in a TLS client session, with readiness-style read and write.

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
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

// The same, but taking the server's session tickets, so that a connection can
// offer the session of an earlier one.
SSL_CTX* makeResumingClientContext(const std::string& suite);

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

class Stream {
 public:
  // Takes ownership of fd; ctx may be null for a plain connection.
  Stream(int fd, SSL_CTX* ctx);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }

  // Offers an earlier connection's session; call before handshake().
  void offerSession(SSL_SESSION* session);
  // This connection's session if it can be resumed (a ticket has arrived).
  Session resumableSession() const;
  // Records that the connection ended as it should, without sending anything:
  // OpenSSL makes the session of a connection freed before its shutdown
  // unresumable, also where another connection holds it.
  void markClosed();
  bool resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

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
