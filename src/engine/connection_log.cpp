/*
 * Collects the lines of ended connections from the workers and writes them on one background
 * thread. A tunnel's sink formats the record and add() puts the line in the calling worker's
 * buffer; run() wakes each period, or at once for a flush or the stop, and drain() hands the
 * buffers to the output. Each buffer has its own mutex, while mutex_ guards the stop flag and the
 * flush counters.
 */
#include "engine/connection_log.hpp"

#include <unistd.h>

#include <cerrno>

#include "console/output.hpp"
#include "engine/log_line.hpp"
#include "engine/workers.hpp"

namespace qm {
namespace {

constexpr std::string_view kLinesDropped =
    "%d connection log lines were dropped: the log output did not keep up.";

class TunnelLog final : public ConnectionEvents {
 public:
  TunnelLog(ConnectionLog& log, std::string name) : log_(log), name_(std::move(name)) {}

  void accepted() override {}
  void ended(const ConnectionRecord& record) override {
    log_.add(
        logLine(record, name_, std::chrono::system_clock::now(), ConnectionRecord::Clock::now()));
  }

 private:
  // Held by reference, so the log must outlive the sinks that forTunnel() returned.
  ConnectionLog& log_;
  const std::string name_;
};

}  // namespace

ConnectionLog::ConnectionLog(size_t workers, Output output, Reporter reporter, Limits limits)
    : output_(std::move(output)),
      reporter_(std::move(reporter)),
      limits_(limits),
      buffers_(std::max<size_t>(workers, 1)),
      thread_([this] { run(); }) {}

ConnectionLog::~ConnectionLog() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::shared_ptr<ConnectionEvents> ConnectionLog::forTunnel(const Tunnel& tunnel) {
  return std::make_shared<TunnelLog>(*this, tunnel.Name());
}

void ConnectionLog::add(std::string line) {
  Buffer& buffer = buffers_[workerIndex() % buffers_.size()];
  std::lock_guard lock(buffer.mutex);
  // With the default 1048576 bytes, a buffer holding 1048500 still takes a line of 76 bytes but
  // drops one of 77.
  if (buffer.bytes + line.size() > limits_.bufferBytes) {
    ++buffer.dropped;
    return;
  }
  buffer.bytes += line.size();
  buffer.lines.push_back(std::move(line));
}

void ConnectionLog::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Only a drain that began after this point may answer the ticket: if run() had read 4 before
  // this call made it 5, that round ends with 4 and the next starts without waiting.
  const uint64_t ticket = ++flushAsked_;
  wake_.notify_all();
  drained_.wait_for(lock, limit, [&] { return flushDone_ >= ticket || stop_; });
}

uint64_t ConnectionLog::drain() {
  uint64_t dropped = 0;
  std::vector<std::string> lines;
  for (Buffer& buffer : buffers_) {
    {
      std::lock_guard lock(buffer.mutex);
      lines.swap(buffer.lines);
      buffer.bytes = 0;
      dropped += buffer.dropped;
      buffer.dropped = 0;
    }
    // Written with the buffer's mutex released, so add() waits for a swap at most, not for the
    // output.
    if (!lines.empty()) output_(lines);
    lines.clear();
  }
  return dropped;
}

void ConnectionLog::run() {
  uint64_t unreported = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, limits_.period, [&] { return stop_ || flushAsked_ > flushDone_; });
    // Both are read before draining, so one last drain still follows the stop.
    const bool stopping = stop_;
    const uint64_t asked = flushAsked_;
    lock.unlock();
    unreported += drain();
    if (unreported > 0 && !stopping) {
      reporter_.warn(kLinesDropped, {static_cast<int64_t>(unreported)});
      unreported = 0;
    }
    lock.lock();
    flushDone_ = asked;
    drained_.notify_all();
    if (stopping) return;
  }
}

ConnectionLog::Output writeLinesTo(int fd) {
  return [fd](std::span<const std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the output is gone: nothing to do but go on
      // After a short write, say 120 of 300 bytes, the next turn writes the other 180.
      rest.remove_prefix(static_cast<size_t>(n));
    }
  };
}

ConnectionLog::Output postLinesToMessages() {
  return [](std::span<const std::string> lines) {
    for (std::string_view line : lines) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      postLine(LogSeverity::Info, line);
    }
  };
}

}  // namespace qm
