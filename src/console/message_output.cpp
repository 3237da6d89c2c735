/*
 * Writes messages to a descriptor, looping until the kernel has taken every byte, so a short write
 * does not cut a message off.
 */
#include "console/message_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qm {
namespace {

void writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same text is tried
      // again.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void DescriptorOutput::put(std::string_view rendered) {
  writeWhole(fd_, rendered);
}

void DescriptorOutput::putLine(LogSeverity, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  writeWhole(fd_, text);
}

std::string_view DescriptorOutput::droppedFormat() const {
  return "Dropped %d messages while standard error was not read.";
}

}  // namespace qm
