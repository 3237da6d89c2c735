#include "console/message_writer.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "console/messages.hpp"

namespace qm {
namespace {

constexpr std::string_view kSuppressed = "Suppressed %d repeats of: %s";

std::string_view firstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

MessageWriter::MessageWriter(std::unique_ptr<MessageOutput> output, bool mono, Limits limits)
    : output_(std::move(output)),
      mono_(mono),
      limits_(limits),
      repeats_(limits.burst, limits.window),
      thread_([this] { run(); }) {}

MessageWriter::MessageWriter(int fd, bool mono, Limits limits)
    : MessageWriter(std::make_unique<DescriptorOutput>(fd), mono, limits) {}

MessageWriter::~MessageWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void MessageWriter::post(std::string text) {
  const auto now = RepeatLimiter::Clock::now();
  std::unique_lock lock(mutex_);
  std::optional<RepeatLimiter::Suppressed> ended;
  const RepeatLimiter::Verdict verdict = repeats_.admit(firstLine(text), now, ended);
  if (ended) queueSuppressedReport(*ended);
  if (verdict != RepeatLimiter::Verdict::Admitted) {
    lock.unlock();
    // The writer reports the count when the window ends: it must learn when.
    if (verdict == RepeatLimiter::Verdict::FirstCounted) work_.notify_one();
    return;
  }
  admit(lock, {std::move(text), std::nullopt});
}

void MessageWriter::postLine(LogSeverity severity, std::string line) {
  std::unique_lock lock(mutex_);
  admit(lock, {std::move(line), severity});
}

// Queues `item` when there is room, else counts it as dropped.
void MessageWriter::admit(std::unique_lock<std::mutex>& lock, Queued item) {
  if (queuedBytes_ + item.text.size() > limits_.queueBytes) {
    ++dropped_;
    return;
  }
  if (dropped_ > 0) {
    queueDroppedReport();
  }
  enqueue(std::move(item));
  lock.unlock();
  work_.notify_one();
}

void MessageWriter::writeNow(std::string text) {
  std::unique_lock lock(mutex_);
  enqueue({std::move(text), std::nullopt});
  const uint64_t mine = queuedCount_;
  work_.notify_one();
  written_.wait(lock, [&] { return writtenCount_ >= mine; });
}

bool MessageWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const uint64_t last = queuedCount_;
  return written_.wait_for(lock, limit, [&] { return writtenCount_ >= last; });
}

// The report of dropped messages does not count against the queue's room:
// there is at most one queued at a time.
void MessageWriter::enqueue(Queued item) {
  queuedBytes_ += item.text.size();
  ++queuedCount_;
  queue_.push_back(std::move(item));
}

void MessageWriter::queueReports(RepeatLimiter::Clock::time_point now) {
  for (const RepeatLimiter::Suppressed& s : repeats_.sweep(now)) queueSuppressedReport(s);
  // Writing has caught up with everything queued: the reader reads again.
  if (queue_.empty() && dropped_ > 0) queueDroppedReport();
}

// A report of repeats is a message like any other: with no room for it, the
// repeats it counts join the dropped ones, so a reader that stays away never
// makes the queue grow.
void MessageWriter::queueSuppressedReport(const RepeatLimiter::Suppressed& s) {
  std::string text = suppressedReport(s);
  if (queuedBytes_ + text.size() > limits_.queueBytes) {
    dropped_ += s.count;
    return;
  }
  enqueue({std::move(text), std::nullopt});
}

void MessageWriter::queueDroppedReport() {
  const MsgArg args[] = {dropped_};
  enqueue({renderMessage(false, kWarning, mono_, output_->droppedFormat(), args, nullptr),
           std::nullopt});
  dropped_ = 0;
}

std::string MessageWriter::suppressedReport(const RepeatLimiter::Suppressed& s) const {
  const MsgArg args[] = {s.count, plainMessage(s.key).text};
  return renderMessage(false, kWarning, mono_, kSuppressed, args, nullptr);
}

void MessageWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queueReports(RepeatLimiter::Clock::now());
    if (queue_.empty()) {
      if (stop_) return;
      if (const auto report = repeats_.nextReport()) {
        work_.wait_until(lock, *report);
      } else {
        work_.wait(lock);
      }
      continue;
    }
    Queued item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (item.lineSeverity) {
      output_->putLine(*item.lineSeverity, item.text);
    } else {
      output_->put(item.text);
    }
    lock.lock();
    queuedBytes_ -= item.text.size();
    ++writtenCount_;
    written_.notify_all();
  }
}

}  // namespace qm
