/*
 * Drives one client connection over a descriptor, bare or under an OpenSSL session, and reduces
 * both cases to the same few outcomes. A context from either factory goes to the Stream
 * constructor, and a null one leaves ssl_ null, which later methods test to pick the plain path.
 * After each handshake, read or write step, interestFor turns the outcome into the epoll event to
 * wait for.
 */
#include "stream.hpp"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net.hpp"

namespace qm::bench {

SSL_CTX* makeClientContext(const std::string& suite) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_set_ciphersuites(ctx, suite.c_str()) != 1) die("unknown TLS 1.3 suite " + suite);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A peer that closes without close_notify has still delivered its data.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

SSL_CTX* makeResumingClientContext(const std::string& suite) {
  SSL_CTX* ctx = makeClientContext(suite);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

Stream::Stream(int fd, SSL_CTX* ctx) : fd_(fd) {
  if (ctx == nullptr) return;
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) die("SSL_new");
  SSL_set_fd(ssl_, fd_);
  SSL_set_connect_state(ssl_);
}

Stream::~Stream() {
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
  // closed here once.
  if (ssl_ != nullptr) SSL_free(ssl_);
  close(fd_);
}

void Stream::offerSession(SSL_SESSION* session) {
  if (ssl_ != nullptr && SSL_set_session(ssl_, session) != 1) die("SSL_set_session");
}

// Takes its own reference, so the result outlives this stream. TLS 1.3 tickets arrive after the
// handshake, so asking before any read usually gives null.
Session Stream::resumableSession() const {
  if (ssl_ == nullptr) return nullptr;
  Session session(SSL_get1_session(ssl_));
  if (session && SSL_SESSION_is_resumable(session.get()) != 1) session.reset();
  return session;
}

void Stream::markClosed() {
  if (ssl_ != nullptr) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

Io Stream::sslStatus(int ret) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::Eof;
    default:
      // Errors left in the thread's queue would make SSL_get_error misjudge the next call, even on
      // another stream.
      ERR_clear_error();
      return Io::Error;
  }
}

Io Stream::handshake() {
  if (ssl_ == nullptr) return Io::Done;
  const int ret = SSL_do_handshake(ssl_);
  return ret == 1 ? Io::Done : sslStatus(ret);
}

// buf must not be empty: on a plain connection recv would return 0, which reads as Eof.
IoResult Stream::read(std::span<char> buf) {
  if (ssl_ != nullptr) {
    size_t got = 0;
    const int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
    if (ret == 1) return {Io::Done, got};
    return {sslStatus(ret)};
  }
  const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  if (n > 0) return {Io::Done, static_cast<size_t>(n)};
  if (n == 0) return {Io::Eof};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WantRead};
  return {Io::Error};
}

// A plain send may take only part of buf, so callers advance by bytes. After a TLS WantRead or
// WantWrite, repeat the call with the same buffer.
IoResult Stream::write(std::span<const char> buf) {
  if (ssl_ != nullptr) {
    size_t put = 0;
    const int ret = SSL_write_ex(ssl_, buf.data(), buf.size(), &put);
    if (ret == 1) return {Io::Done, put};
    return {sslStatus(ret)};
  }
  const ssize_t n = send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
  if (n >= 0) return {Io::Done, static_cast<size_t>(n)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WantWrite};
  return {Io::Error};
}

unsigned interestFor(Io io) {
  return io == Io::WantWrite ? EPOLLOUT : EPOLLIN;
}

}  // namespace qm::bench
