#pragma once
// A TCP connection as the relay sees it: read what has arrived, write all of
// a piece, close. Reads and writes are non-blocking system calls; the stream
// waits for readiness only after the kernel said "would block".

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>

#include "console/error.hpp"
#include "engine/attempt.hpp"
#include "engine/copy_buffer.hpp"
#include "engine/readiness.hpp"
#include "engine/would_block.hpp"
#include "engine/write_stall.hpp"

namespace qm {

class PlainStream {
 public:
  // Takes over a connected socket, switching it to non-blocking mode. Its
  // other options come from tuneSocket, on the listener or before the dial
  // (a dialled connection gets keep-alive from its relay, a second in).
  explicit PlainStream(asio::ip::tcp::socket socket);

  asio::ip::tcp::socket& socket() { return socket_; }
  int fd() { return socket_.native_handle(); }

  // Reads what has arrived into `buffer` without waiting: the bytes read (0
  // at the end of the stream), or a wait for readability when nothing has
  // arrived; `buffer` then holds no storage.
  Result<Attempt> readNow(CopyBuffer& buffer);

  // Waits until the socket is `ready`, after a call that would have blocked;
  // see waitUntil.
  asio::awaitable<std::tuple<std::error_code>> waitFor(Readiness ready);

  // Writes all of `data`, adding what the kernel took to `written` as it
  // goes, so a slow peer shows progress before the whole piece is out.
  asio::awaitable<Status> writeAll(std::span<const char> data, uint64_t& written);

  // Ends the sending side (the peer reads the end of the stream); reading
  // goes on. Never has to wait, so never none (the shape of
  // TlsStream::shutdownWriteNow).
  std::optional<Status> shutdownWriteNow();

  // Whether the peer has ended its side; see peerHasEnded.
  bool peerLeft() { return peerHasEnded(fd()); }

  // Whether the next read returns bytes at once; see bytesArrived.
  bool bytesWaiting() { return bytesArrived(fd()); }

  void setStallListener(WriteStallListener* listener) { stallListener_ = listener; }

  // Closes the connection; pending waits end at once with an error.
  void close();

  // Closes the connection as an abort: the peer gets a reset, and bytes not
  // yet sent are dropped.
  void abort();

 private:
  asio::ip::tcp::socket socket_;
  WriteStallListener* stallListener_ = nullptr;
};

}  // namespace qm
