#include "console/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "console/error.hpp"

namespace qm {
namespace {

std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

void writeAll(int fd, std::string_view text) {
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
  writeAll(STDERR_FILENO, text);
}

void exitNow(int status) {
  ::_exit(status);
}

}  // namespace qm
