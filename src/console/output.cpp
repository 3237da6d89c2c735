/*
 * Sends text for the standard streams either straight to the descriptor or through the message
 * writer. The atomic pointer below decides this on each call: while it is null, text is written
 * directly under one mutex, and afterwards standard error belongs to the writer's thread. Standard
 * output is written directly in both cases.
 */
#include "console/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "console/error.hpp"
#include "console/message_output.hpp"
#include "console/message_writer.hpp"

namespace qm {
namespace {

// How long an exit waits for queued messages when standard error is not read.
constexpr std::chrono::milliseconds kExitFlushLimit{1000};

// Built on first use, so it is ready even for a write made during static initialisation.
std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

// Set once and never destroyed: threads may post until the process ends.
std::atomic<MessageWriter*> messageWriter{nullptr};

void writeAll(int fd, std::string_view text) {
  // Held across the whole loop: a text that needs several writes would otherwise mix with another
  // thread's.
  std::lock_guard lock(writeMutex());
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}

void writeStderr(std::string_view text) {
  if (MessageWriter* writer = messageWriter.load()) {
    writer->writeNow(std::string(text));
  } else {
    writeAll(STDERR_FILENO, text);
  }
}

void postStderr(std::string_view text) {
  if (MessageWriter* writer = messageWriter.load()) {
    writer->post(std::string(text));
  } else {
    writeAll(STDERR_FILENO, text);
  }
}

void startMessageWriter(bool mono) {
  startMessageWriter(mono, std::make_unique<DescriptorOutput>(STDERR_FILENO));
}

void startMessageWriter(bool mono, std::unique_ptr<MessageOutput> output) {
  // A later call keeps the first writer, and its `output` is destroyed unused.
  if (messageWriter.load() == nullptr) {
    messageWriter = new MessageWriter(std::move(output), mono, MessageWriter::Limits{});
  }
}

void postLine(LogSeverity severity, std::string_view line) {
  if (MessageWriter* writer = messageWriter.load()) {
    writer->postLine(severity, std::string(line));
  } else {
    // Joined into one string so that no other text can come between the line and its line feed.
    writeAll(STDERR_FILENO, std::string(line) + "\n");
  }
}

void exitNow(int status) {
  // _exit runs no destructors, so messages still queued would be lost without this bounded wait.
  if (MessageWriter* writer = messageWriter.load()) writer->flush(kExitFlushLimit);
  ::_exit(status);
}

}  // namespace qm
