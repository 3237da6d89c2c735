#include "sys/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm {
namespace {

// Closes the descriptor when the read is over, whatever the outcome.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + path, errno);
  FdGuard guard(fd);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(guard.get(), buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read " + path, errno);
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failErrno("stat " + path, errno);
  return st;
}

bool isDirectory(const std::string& path) {
  auto st = statPath(path);
  return st && S_ISDIR(st->st_mode);
}

Result<std::string> readFileNotDirectory(const std::string& path) {
  auto st = statPath(path);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return fail(path + " isn't a file");
  return readFile(path);
}

}  // namespace qm
