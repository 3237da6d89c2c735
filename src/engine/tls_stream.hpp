#pragma once
// A TLS connection with the same read/write/close shape as PlainStream.
// OpenSSL works directly on the non-blocking socket; whenever it wants the
// socket readable or writable, the stream waits for that and calls again.
// The handshake runs once, on first use: the server side of a tunnel does it
// lazily inside the relay, the client side inside the dial.

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <tuple>

#include "console/error.hpp"
#include "engine/attempt.hpp"
#include "engine/copy_buffer.hpp"
#include "engine/coro.hpp"
#include "engine/readiness.hpp"
#include "engine/write_stall.hpp"
#include "tls/openssl_ptr.hpp"

namespace qm {

class TimeLimit;

class TlsStream {
 public:
  enum class Role { Client, Server };

  // Records of this size go out first when dynamic record sizing is on, so
  // the first bytes of a connection can be decrypted as soon as they arrive;
  // once this many bytes are out, full-size records follow.
  static constexpr size_t kSmallRecord = 1024;
  static constexpr uint64_t kSmallRecordBytes = uint64_t{128} * 1024;

  // A new OpenSSL connection of `ctx` over `socket`, which it tunes
  // (tuneSocket). Nothing is sent yet.
  static Result<TlsStream> open(asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role,
                                bool dynamicRecordSizing);

  SSL* ssl() { return ssl_.get(); }
  asio::ip::tcp::socket& socket() { return socket_; }

  // Runs the handshake the first time it is called. A call made while
  // another task drives the handshake waits for that one's outcome; later
  // calls return the outcome at once.
  asio::awaitable<Status> handshake();

  // The handshake, cut off at `deadline` (none: no limit). The limit holds
  // for the handshake this call drives.
  asio::awaitable<Status> handshakeWithin(const Deadline& deadline);

  // As PlainStream::readNow, once the handshake is done (a failure before);
  // 0 when the peer ended the session. OpenSSL may ask for room to write
  // before it can read.
  Result<Attempt> readNow(CopyBuffer& buffer);

  // Waits for what a call asked for; as PlainStream::waitFor.
  asio::awaitable<std::tuple<std::error_code>> waitFor(Readiness ready);

  // As PlainStream::writeAll: `written` grows by each record's plaintext.
  asio::awaitable<Status> writeAll(std::span<const char> data, uint64_t& written);

  // Ends the sending side with a close_notify, waiting for room if needed;
  // reading goes on (TLS 1.3 allows it, and OpenSSL allows it for TLS 1.2).
  asio::awaitable<Status> shutdownWrite();

  // The same without waiting: none when it must wait for room (or for the
  // handshake), and shutdownWrite is to finish it.
  std::optional<Status> shutdownWriteNow();

  // Whether the peer has ended its side of the TCP connection; see
  // peerHasEnded.
  bool peerLeft() { return peerHasEnded(socket_.native_handle()); }

  // Whether the peer's bytes have arrived that no read has taken: read
  // ahead by OpenSSL or still in the socket. Most often the next read then
  // returns data at once; part of a record makes it wait for the rest.
  bool bytesWaiting() {
    return SSL_has_pending(ssl_.get()) == 1 || bytesArrived(socket_.native_handle());
  }

  void setStallListener(WriteStallListener* listener) { stallListener_ = listener; }

  // OpenSSL's reason code for the last fatal failure; 0: none.
  int failureReason() const { return failureReason_; }

  // Sends a close_notify when the session is intact and none was sent yet
  // (without waiting for room), then closes the socket; pending waits end at
  // once with an error.
  void close();

  // Closes the socket as an abort: no close_notify, and a TCP reset.
  void abort();

 private:
  enum class Handshake { Pending, Running, Done, Failed };

  TlsStream(asio::ip::tcp::socket socket, SslPtr ssl, Role role, bool dynamicRecordSizing);

  // One OpenSSL call: its positive result, 0 when the peer ended the
  // session cleanly, or what OpenSSL wants the socket to be first.
  template <class Call>
  Result<Attempt> attempt(Call call);

  // The call, repeated while OpenSSL wants the socket readable or writable
  // (waiting for that in between).
  template <class Call>
  asio::awaitable<Result<size_t>> drive(Call call);
  asio::awaitable<void> waitHandshake();
  asio::awaitable<Status> runHandshake();
  bool sendsTickets() const;
  std::string failureText(int sslError, int sysErr);
  size_t nextRecord(size_t available) const;

  asio::ip::tcp::socket socket_;
  SslPtr ssl_;
  Role role_;
  bool dynamicRecordSizing_ = true;
  uint64_t bytesSent_ = 0;
  Handshake handshake_ = Handshake::Pending;
  std::string handshakeError_;
  // Wakes the tasks that wait for a handshake another task drives; made
  // only when such a task shows up.
  std::optional<asio::steady_timer> handshakeDone_;
  WriteStallListener* stallListener_ = nullptr;
  const TimeLimit* limit_ = nullptr;  // while handshakeWithin drives the handshake
  bool broken_ = false;               // a fatal TLS error: no close_notify any more
  int failureReason_ = 0;
  bool closed_ = false;
};

}  // namespace qm
