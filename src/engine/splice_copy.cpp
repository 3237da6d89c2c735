#include "engine/splice_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "engine/buffered_copy.hpp"

namespace qm {
namespace {

// The default pipe capacity: one splice moves at most this much.
constexpr size_t kSpliceChunk = 64 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  bool open() { return ::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) == 0; }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// Moves `pending` bytes from the pipe into `dst`. False when `dst` failed.
asio::awaitable<bool> drain(const Pipe& pipe, size_t pending, PlainStream& dst) {
  while (pending > 0) {
    const ssize_t n = ::splice(pipe.readEnd(), nullptr, dst.fd(), nullptr, pending, kSpliceFlags);
    if (n > 0) {
      pending -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || !wouldBlock(errno)) co_return false;
    if (!co_await dst.wait(asio::socket_base::wait_write)) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> spliceCopy(PlainStream& src, PlainStream& dst) {
  Result<bool> first = co_await src.waitForData();
  if (!first || !*first) co_return;
  Pipe pipe;
  if (!pipe.open()) {
    co_await bufferedCopy(src, dst);
    co_return;
  }
  bool moved = false;
  for (;;) {
    const ssize_t n =
        ::splice(src.fd(), nullptr, pipe.writeEnd(), nullptr, kSpliceChunk, kSpliceFlags);
    if (n == 0) co_return;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && !moved) {
        co_await bufferedCopy(src, dst);
        co_return;
      }
      // The pipe is empty here, so "would block" is about the socket.
      if (!wouldBlock(errno)) co_return;
      if (!co_await src.wait(asio::socket_base::wait_read)) co_return;
      continue;
    }
    moved = true;
    if (!co_await drain(pipe, static_cast<size_t>(n), dst)) co_return;
  }
}

}  // namespace qm
