#pragma once
// A TCP connection as the relay sees it: read what has arrived, write all of
// a piece, close. Reads and writes are non-blocking system calls; the stream
// waits for readiness only after the kernel said "would block".

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "console/error.hpp"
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

  // Reads what has arrived into `buffer`, waiting until something has; 0 at
  // the end of the stream. `buffer` holds no storage while this waits.
  asio::awaitable<Result<size_t>> readSome(CopyBuffer& buffer);

  // Waits, after a read that would have blocked, until the next read has
  // something to report: bytes, the end of the stream or an error.
  asio::awaitable<Status> waitReadable();

  // Writes all of `data`, adding what the kernel took to `written` as it
  // goes, so a slow peer shows progress before the whole piece is out.
  asio::awaitable<Status> writeAll(std::span<const char> data, uint64_t& written);

  // Waits for room to write; only meaningful after a write would block.
  // Tells the stall listener first.
  asio::awaitable<Status> waitWritable();

  // Ends the sending side (the peer reads the end of the stream); reading
  // goes on.
  asio::awaitable<Status> shutdownWrite();

  // Whether the peer has ended its side; see peerHasEnded.
  bool peerLeft() { return peerHasEnded(fd()); }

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
