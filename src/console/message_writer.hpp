#pragma once
// Messages written by a thread of their own, so that a reader who stops
// reading (a paused pager, a stuck log collector) never holds up the threads
// that report. Posting never waits: repeats of one message beyond a burst per
// second are counted instead of queued, and when the queue is full a message
// is dropped and counted. Both counts are reported once there is room again.
// Each message is written whole, in the order it was queued, to the
// standard error or to another output (console/message_output.hpp).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "console/log_severity.hpp"
#include "console/message_output.hpp"
#include "console/repeat_limiter.hpp"

namespace qm {

class MessageWriter {
 public:
  struct Limits {
    size_t queueBytes = size_t{64} * 1024;
    int burst = 5;  // repeats of one message let through per window
    std::chrono::steady_clock::duration window = std::chrono::seconds(1);
  };

  // Writes to `output`; its own reports are rendered coloured unless `mono`.
  MessageWriter(std::unique_ptr<MessageOutput> output, bool mono, Limits limits);
  // Writes to the descriptor `fd`.
  MessageWriter(int fd, bool mono, Limits limits);
  MessageWriter(int fd, bool mono) : MessageWriter(fd, mono, Limits{}) {}
  // Writes what is queued, then ends the thread.
  ~MessageWriter();
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  // Queues one rendered message without waiting. Messages are told apart by
  // their first line.
  void post(std::string text);

  // Queues one finished line (no line feed) with its severity, without
  // waiting: the room and the count of drops are shared with the messages,
  // the repeat limit does not apply (lines such as a connection's are each
  // their own).
  void postLine(LogSeverity severity, std::string line);

  // Queues one message whatever the room and returns once it is written.
  void writeNow(std::string text);

  // Waits until everything queued so far is written, or `limit` passed;
  // returns whether it was written.
  bool flush(std::chrono::milliseconds limit);

 private:
  // A rendered message, or a line handed over with its severity.
  struct Queued {
    std::string text;
    std::optional<LogSeverity> lineSeverity;  // set for a line
  };

  void run();
  void admit(std::unique_lock<std::mutex>& lock, Queued item);
  void enqueue(Queued item);
  void queueReports(RepeatLimiter::Clock::time_point now);
  void queueSuppressedReport(const RepeatLimiter::Suppressed& s);
  void queueDroppedReport();
  std::string suppressedReport(const RepeatLimiter::Suppressed& s) const;

  const std::unique_ptr<MessageOutput> output_;
  const bool mono_;
  const Limits limits_;

  std::mutex mutex_;
  std::condition_variable work_;     // something to write, or stop
  std::condition_variable written_;  // writtenCount_ grew
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  uint64_t queuedCount_ = 0;   // messages ever queued
  uint64_t writtenCount_ = 0;  // of those, written (or given up on)
  int64_t dropped_ = 0;        // not yet reported
  RepeatLimiter repeats_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace qm
