#pragma once
// A TCP connection as the relay sees it: read what has arrived, write all of
// a piece, close. Reads and writes are non-blocking system calls; the stream
// waits for readiness only after the kernel said "would block".

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

#include "console/error.hpp"
#include "engine/copy_buffer.hpp"
#include "engine/would_block.hpp"

namespace qm {

class PlainStream {
 public:
  // Takes over a connected socket and tunes it (tuneSocket).
  explicit PlainStream(asio::ip::tcp::socket socket);

  asio::ip::tcp::socket& socket() { return socket_; }
  int fd() { return socket_.native_handle(); }

  // Reads what has arrived into `buffer`, waiting until something has; 0 at
  // the end of the stream. `buffer` holds no storage while this waits.
  asio::awaitable<Result<size_t>> readSome(CopyBuffer& buffer);

  // Waits until a byte or the end of the stream can be read, without reading.
  // True when data is there, false at the end of the stream.
  asio::awaitable<Result<bool>> waitForData();

  asio::awaitable<Status> writeAll(std::span<const char> data);

  // Waits for room to write; only meaningful after a write would block.
  asio::awaitable<Status> waitWritable();

  // Closes the connection; pending waits end at once with an error.
  void close();

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace qm
