/*
 * Moves bytes over a TCP socket by trying the system call first and suspending only when the
 * kernel would block. readNow never suspends: it returns the readiness its caller can pass to
 * waitFor. writeAll does its own waiting, looping between send and waitFor until nothing is left.
 */
#include "engine/plain_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "engine/readiness.hpp"
#include "engine/reset.hpp"
#include "engine/socket_wait.hpp"

namespace qm {

PlainStream::PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  // A dialled socket is non-blocking already; asking again costs a system call.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

Result<Attempt> PlainStream::readNow(CopyBuffer& buffer) {
  for (;;) {
    const std::span<char> space = buffer.get();
    const ssize_t n = ::recv(fd(), space.data(), space.size(), MSG_DONTWAIT);
    if (n >= 0) return Attempt{static_cast<size_t>(n), std::nullopt};
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return failErrno("read", errno);
    // A connection waiting for bytes thus holds no buffer; the next call gets one again.
    buffer.release();
    return Attempt{0, Readiness::Readable};
  }
}

asio::awaitable<std::tuple<std::error_code>> PlainStream::waitFor(Readiness ready) {
  return waitUntil(socket_, ready, stallListener_);
}

asio::awaitable<Status> PlainStream::writeAll(std::span<const char> data, uint64_t& written) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default
    // ends the process, instead of returning EPIPE.
    const ssize_t n = ::send(fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<uint64_t>(n);
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !wouldBlock(errno)) co_return failErrno("write", errno);
    if (auto [ec] = co_await waitFor(Readiness::Writable); ec) co_return fail(ec.message());
  }
  co_return Status{};
}

std::optional<Status> PlainStream::shutdownWriteNow() {
  if (::shutdown(fd(), SHUT_WR) != 0) return failErrno("shutdown", errno);
  return Status{};
}

void PlainStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

void PlainStream::abort() {
  // After a close there is no descriptor to set the option on, so a repeated abort does nothing.
  if (!socket_.is_open()) return;
  setResetOnClose(fd());
  close();
}

}  // namespace qm
