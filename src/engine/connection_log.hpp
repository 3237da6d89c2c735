#pragma once
// The connection log: one line per connection when it ends (see logLine),
// written by a thread of its own. A worker only appends the line to its own
// bounded buffer, so a slow terminal, pipe or log collector never holds it
// up; when a buffer is full the line is dropped and counted, and the count is
// reported as a warning once the output keeps up again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/records.hpp"
#include "console/reporter.hpp"
#include "engine/connection_record.hpp"

namespace qm {

class ConnectionLog {
 public:
  // Receives finished lines in order, on the log's thread.
  using Output = std::function<void(std::span<const std::string> lines)>;

  struct Limits {
    size_t bufferBytes = size_t{1} << 20;   // per worker
    std::chrono::milliseconds period{100};  // how often the buffers are emptied
  };

  // For `workers` workers (see workerIndex); drops are reported to `reporter`.
  ConnectionLog(size_t workers, Output output, Reporter reporter, Limits limits);
  ConnectionLog(size_t workers, Output output, Reporter reporter)
      : ConnectionLog(workers, std::move(output), std::move(reporter), Limits{}) {}
  // Writes what is buffered, then ends the thread.
  ~ConnectionLog();
  ConnectionLog(const ConnectionLog&) = delete;
  ConnectionLog& operator=(const ConnectionLog&) = delete;

  // The sink for `tunnel`'s connections.
  std::shared_ptr<ConnectionEvents> forTunnel(const Tunnel& tunnel);

  // Appends `line` to the calling worker's buffer, or counts it as dropped.
  void add(std::string line);

  // Waits until every line added so far is written, or `limit` passed.
  void flush(std::chrono::milliseconds limit);

 private:
  struct alignas(64) Buffer {
    std::mutex mutex;
    std::vector<std::string> lines;
    size_t bytes = 0;
    uint64_t dropped = 0;
  };

  void run();
  // Takes every buffer's lines and writes them; returns the lines dropped.
  uint64_t drain();

  const Output output_;
  const Reporter reporter_;
  const Limits limits_;
  std::vector<Buffer> buffers_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  uint64_t flushAsked_ = 0;
  uint64_t flushDone_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above is ready
};

// The log's output to a descriptor (standard output): the lines written in
// one go, with the write repeated until all of it is out.
ConnectionLog::Output writeLinesTo(int fd);

// The log's output to the messages' own (a syslog socket): each line on its
// own, with severity info.
ConnectionLog::Output postLinesToMessages();

}  // namespace qm
