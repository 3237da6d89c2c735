#include "engine/splice_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "engine/buffered_copy.hpp"

namespace qm {
namespace {

// One splice moves at most a pipe's capacity: the default is 64 KiB, and a
// pipe asks for this much where the budget below allows.
constexpr size_t kPipeCapacity = size_t{256} * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Pipe buffers count against a per-user allowance (fs.pipe-user-pages-soft,
// 64 MiB by default); once a user is past it, every new pipe of that user
// gets only two pages. Large pipes are therefore rationed: at most this many
// in the process, a quarter of the default allowance; the rest keep the
// default size.
constexpr int kMaxLargePipes = 64;
std::atomic<int> largePipes{0};

class Pipe {
 public:
  Pipe() = default;
  Pipe(Pipe&& other) noexcept { swap(other); }
  Pipe& operator=(Pipe&& other) noexcept {
    swap(other);
    return *this;
  }
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
    if (large_) --largePipes;
  }
  bool open() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    if (largePipes.fetch_add(1) < kMaxLargePipes &&
        ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(kPipeCapacity)) >= 0) {
      large_ = true;
    } else {
      --largePipes;
    }
    return true;
  }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }

 private:
  void swap(Pipe& other) noexcept {
    std::swap(fds_, other.fds_);
    std::swap(large_, other.large_);
  }

  int fds_[2] = {-1, -1};
  bool large_ = false;
};

// A connection holds a pipe only while bytes are in flight, so an idle
// connection costs its two sockets and nothing more. Between bursts an empty
// pipe waits in its worker thread's pool; copiers never leave their worker,
// so the pool needs no lock.
class PipePool {
 public:
  std::optional<Pipe> take() {
    if (!free_.empty()) {
      Pipe p = std::move(free_.back());
      free_.pop_back();
      return p;
    }
    Pipe p;
    if (!p.open()) return std::nullopt;
    return p;
  }
  // `pipe` must be empty.
  void give(Pipe pipe) {
    if (free_.size() < kMaxIdlePipes) free_.push_back(std::move(pipe));
  }

 private:
  static constexpr size_t kMaxIdlePipes = 64;
  std::vector<Pipe> free_;
};

PipePool& pipePool() {
  thread_local PipePool pool;
  return pool;
}

// Moves `pending` bytes from the pipe into `dst`. False when `dst` failed.
asio::awaitable<bool> drain(const Pipe& pipe, size_t pending, PlainStream& dst, Flow& flow) {
  while (pending > 0) {
    const ssize_t n = ::splice(pipe.readEnd(), nullptr, dst.fd(), nullptr, pending, kSpliceFlags);
    if (n > 0) {
      pending -= static_cast<size_t>(n);
      flow.written += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || !wouldBlock(errno)) co_return false;
    if (auto [ec] = co_await dst.waitFor(Readiness::Writable); ec) co_return false;
  }
  co_return true;
}

enum class Burst { Paused, Ended, Failed, Unsupported };

// Splices while the source has bytes. Paused and Ended leave the pipe empty.
asio::awaitable<Burst> spliceBurst(PlainStream& src, PlainStream& dst, const Pipe& pipe, Flow& flow,
                                   bool& moved) {
  for (;;) {
    const ssize_t n =
        ::splice(src.fd(), nullptr, pipe.writeEnd(), nullptr, kPipeCapacity, kSpliceFlags);
    if (n == 0) co_return Burst::Ended;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && !moved) co_return Burst::Unsupported;
      // The pipe is empty here, so "would block" is about the socket.
      co_return wouldBlock(errno) ? Burst::Paused : Burst::Failed;
    }
    moved = true;
    flow.read += static_cast<uint64_t>(n);
    if (!co_await drain(pipe, static_cast<size_t>(n), dst, flow)) co_return Burst::Failed;
  }
}

}  // namespace

// Splices first and waits only when the source is empty: a peek before
// each burst would cost a system call more, and the splice reports the end
// of the stream and errors itself.
asio::awaitable<CopyEnd> spliceCopy(PlainStream& src, PlainStream& dst, Flow& flow) {
  bool moved = false;
  for (;;) {
    std::optional<Pipe> pipe = pipePool().take();
    if (!pipe) break;
    const Burst burst = co_await spliceBurst(src, dst, *pipe, flow, moved);
    if (burst == Burst::Unsupported) break;
    if (burst == Burst::Failed) co_return CopyEnd::Failed;  // the pipe may hold bytes: it closes
    pipePool().give(std::move(*pipe));
    if (burst == Burst::Ended) co_return CopyEnd::Clean;
    if (auto [ec] = co_await src.waitFor(Readiness::Readable); ec) co_return CopyEnd::Failed;
  }
  co_return co_await bufferedCopy(src, dst, flow);
}

}  // namespace qm
