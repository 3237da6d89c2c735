#include "engine/tls_stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/coro.hpp"
#include "engine/reset.hpp"
#include "engine/socket_tuning.hpp"
#include "engine/socket_wait.hpp"
#include "engine/time_limit.hpp"
#include "tls/openssl_error.hpp"
#include "tls/pinning.hpp"

namespace qm {
namespace {

constexpr std::string_view kClosed = "connection closed";
constexpr std::string_view kPeerClosed = "connection closed by the peer";
constexpr std::string_view kTimeLimitPassed = "time limit passed";
constexpr std::string_view kNoHandshake = "no TLS handshake yet";

// Holds partial segments back while OpenSSL writes record after record, so
// they leave in full segments rather than a packet per write (a packet costs
// the kernel far more than two setsockopt calls); the end of the burst sends
// what is left at once.
class CorkedBurst {
 public:
  explicit CorkedBurst(asio::ip::tcp::socket& socket) : socket_(socket) {
    setCork(socket_.native_handle(), true);
  }
  ~CorkedBurst() {
    if (socket_.is_open()) setCork(socket_.native_handle(), false);
  }
  CorkedBurst(const CorkedBurst&) = delete;
  CorkedBurst& operator=(const CorkedBurst&) = delete;

 private:
  asio::ip::tcp::socket& socket_;
};

}  // namespace

Result<TlsStream> TlsStream::open(asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role,
                                  bool dynamicRecordSizing) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return fail(takeOpensslError("cannot create a TLS connection"));
  if (SSL_set_fd(ssl.get(), socket.native_handle()) != 1) {
    return fail(takeOpensslError("cannot attach the TLS connection to its socket"));
  }
  std::error_code ignored;
  // Other options come from tuneSocket, on the listener or before the dial
  // (a dialled connection gets keep-alive from its relay, a second in).
  if (!socket.non_blocking()) socket.non_blocking(true, ignored);
  // Partial writes let a write return after each record; RELEASE_BUFFERS
  // frees OpenSSL's record buffers while the connection is idle.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
  // Reading and writing are separate tasks here; a renegotiation would make
  // a write wait for bytes that the reading task consumes.
  SSL_set_options(ssl.get(), SSL_OP_NO_RENEGOTIATION);
  // Read what the socket holds in one call instead of a record header and
  // its body in two. Bytes read ahead are not visible as socket readiness;
  // the stream always asks OpenSSL before it waits, so none are left behind.
  SSL_set_read_ahead(ssl.get(), 1);
  if (role == Role::Server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
  }
  return TlsStream(std::move(socket), std::move(ssl), role, dynamicRecordSizing);
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, SslPtr ssl, Role role, bool dynamicRecordSizing)
    : socket_(std::move(socket)),
      ssl_(std::move(ssl)),
      role_(role),
      dynamicRecordSizing_(dynamicRecordSizing) {}

template <class Call>
Result<Attempt> TlsStream::attempt(Call call) {
  if (closed_) return fail(std::string(kClosed));
  // The error queue is per thread and shared by every connection on it.
  ERR_clear_error();
  errno = 0;
  const int result = call();
  const int sysErr = errno;
  if (result > 0) return Attempt{static_cast<size_t>(result), std::nullopt};
  const int err = SSL_get_error(ssl_.get(), result);
  if (err == SSL_ERROR_ZERO_RETURN) return Attempt{0, std::nullopt};
  if (err == SSL_ERROR_WANT_READ) return Attempt{0, Readiness::Readable};
  if (err == SSL_ERROR_WANT_WRITE) return Attempt{0, Readiness::Writable};
  broken_ = true;
  failureReason_ = ERR_GET_REASON(ERR_peek_error());
  return fail(failureText(err, sysErr));
}

template <class Call>
asio::awaitable<Result<size_t>> TlsStream::drive(Call call) {
  for (;;) {
    Result<Attempt> got = attempt(call);
    if (!got) co_return std::unexpected(got.error());
    const std::optional<Readiness> wait = got->wait;
    if (!wait) co_return got->bytes;
    // A wait begun once the handshake's time limit has passed is not cut off.
    if (limit_ != nullptr && limit_->passed()) co_return fail(std::string(kTimeLimitPassed));
    if (auto [ec] = co_await waitFor(*wait); ec) co_return fail(ec.message());
  }
}

// OpenSSL wants to read only after its read of the socket would have
// blocked. A connection error found while waiting to read is left for
// OpenSSL's next call to report.
asio::awaitable<std::tuple<std::error_code>> TlsStream::waitFor(Readiness ready) {
  return waitUntil(socket_, ready, stallListener_);
}

std::string TlsStream::failureText(int sslError, int sysErr) {
  if ((SSL_get_verify_mode(ssl_.get()) & SSL_VERIFY_PEER) != 0) {
    if (std::string check = peerCheckFailure(ssl_.get()); !check.empty()) {
      ERR_clear_error();
      return check;
    }
  }
  if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return sysErr != 0 ? std::strerror(sysErr) : std::string(kPeerClosed);
  }
  return takeOpensslError("TLS failure");
}

asio::awaitable<void> TlsStream::waitHandshake() {
  while (handshake_ == Handshake::Running && !closed_) {
    if (!handshakeDone_) handshakeDone_.emplace(socket_.get_executor(), Clock::time_point::max());
    co_await handshakeDone_->async_wait(useTuple);
  }
}

asio::awaitable<Status> TlsStream::handshake() {
  co_await waitHandshake();
  if (handshake_ == Handshake::Done) co_return Status{};
  if (handshake_ == Handshake::Failed) co_return fail(handshakeError_);
  if (closed_) co_return fail(std::string(kClosed));

  handshake_ = Handshake::Running;
  Status outcome = co_await runHandshake();
  handshake_ = outcome ? Handshake::Done : Handshake::Failed;
  if (!outcome) handshakeError_ = "TLS handshake: " + outcome.error().text;
  if (handshakeDone_) handshakeDone_->cancel();
  if (!outcome) co_return fail(handshakeError_);
  co_return Status{};
}

// The limit cancels the socket's wait; the handshake fails with that error
// like with any other, and asks the limit before each later wait.
asio::awaitable<Status> TlsStream::handshakeWithin(const Deadline& deadline) {
  if (!deadline) co_return co_await handshake();
  const TimeLimit limit(socket_, deadline);
  limit_ = &limit;
  Status outcome = co_await handshake();
  limit_ = nullptr;
  if (!outcome && limit.passed()) co_return fail("TLS handshake: " + std::string(kTimeLimitPassed));
  co_return outcome;
}

asio::awaitable<Status> TlsStream::runHandshake() {
  if (role_ == Role::Server) {
    // A server has nothing to say before the client's hello; waiting for its
    // first byte here keeps OpenSSL from setting up its record buffers for a
    // client that connected and stays silent.
    if (auto [ec] = co_await waitFor(Readiness::Readable); ec) co_return fail(ec.message());
  }
  Result<size_t> done = co_await drive([this] {
    std::optional<CorkedBurst> cork;
    if (sendsTickets()) cork.emplace(socket_);
    return SSL_do_handshake(ssl_.get());
  });
  if (!done) co_return std::unexpected(done.error());
  if (*done == 0) co_return fail(std::string(kPeerClosed));
  co_return Status{};
}

// A TLS 1.3 server's step after its first flight reads the client's Finished
// and then writes each session ticket on its own: corked, the tickets leave
// in one segment.
bool TlsStream::sendsTickets() const {
  return role_ == Role::Server && SSL_version(ssl_.get()) == TLS1_3_VERSION &&
         SSL_get_num_tickets(ssl_.get()) > 0 && BIO_number_written(SSL_get_wbio(ssl_.get())) > 0;
}

Result<Attempt> TlsStream::readNow(CopyBuffer& buffer) {
  if (handshake_ != Handshake::Done) return fail(std::string(kNoHandshake));
  Result<Attempt> got = attempt([this, &buffer] {
    const std::span<char> space = buffer.get();
    return SSL_read(ssl_.get(), space.data(), static_cast<int>(space.size()));
  });
  if (got && got->wait) buffer.release();
  return got;
}

size_t TlsStream::nextRecord(size_t available) const {
  const size_t limit = dynamicRecordSizing_ && bytesSent_ < kSmallRecordBytes
                           ? kSmallRecord
                           : static_cast<size_t>(INT_MAX);
  return std::min(available, limit);
}

asio::awaitable<Status> TlsStream::writeAll(std::span<const char> data, uint64_t& written) {
  if (handshake_ != Handshake::Done) {
    if (Status ready = co_await handshake(); !ready) co_return ready;
  }
  // Small records are each meant to leave in a segment of their own.
  std::optional<CorkedBurst> cork;
  if (nextRecord(data.size()) > SSL3_RT_MAX_PLAIN_LENGTH) cork.emplace(socket_);
  while (!data.empty()) {
    const int record = static_cast<int>(nextRecord(data.size()));
    Result<size_t> n = co_await drive([&] { return SSL_write(ssl_.get(), data.data(), record); });
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail(std::string(kPeerClosed));
    bytesSent_ += *n;
    written += *n;
    data = data.subspan(*n);
  }
  co_return Status{};
}

// SSL_shutdown is called until it has handed the close_notify to the
// socket, never again after that: a further call would wait for the
// peer's close_notify and drop the data that comes before it.
std::optional<Status> TlsStream::shutdownWriteNow() {
  if (closed_) return fail(std::string(kClosed));
  if (handshake_ != Handshake::Done) return std::nullopt;
  // The alert and the end of the stream leave in one segment.
  const CorkedBurst cork(socket_);
  ERR_clear_error();
  errno = 0;
  const int result = SSL_shutdown(ssl_.get());
  const int sysErr = errno;
  if (result >= 0) {
    // Peers that read the TCP stream's end rather than the alert see it too.
    ::shutdown(socket_.native_handle(), SHUT_WR);
    return Status{};
  }
  const int err = SSL_get_error(ssl_.get(), result);
  if (err == SSL_ERROR_WANT_WRITE) return std::nullopt;
  broken_ = true;
  return fail(failureText(err, sysErr));
}

asio::awaitable<Status> TlsStream::shutdownWrite() {
  if (handshake_ != Handshake::Done) {
    if (Status ready = co_await handshake(); !ready) co_return ready;
  }
  for (;;) {
    if (std::optional<Status> done = shutdownWriteNow()) co_return std::move(*done);
    if (auto [ec] = co_await waitFor(Readiness::Writable); ec) co_return fail(ec.message());
  }
}

void TlsStream::close() {
  if (closed_) return;
  closed_ = true;
  if (handshake_ == Handshake::Done && !broken_ &&
      (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) == 0) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  std::error_code ignored;
  socket_.close(ignored);
  if (handshakeDone_) handshakeDone_->cancel();
}

void TlsStream::abort() {
  if (closed_) return;
  broken_ = true;
  setResetOnClose(socket_.native_handle());
  close();
}

}  // namespace qm
