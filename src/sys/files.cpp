/*
 * Reads whole files into strings and answers questions about file status. The reading is done in
 * readDescriptor; readFile opens the path for it, and readFileNotDirectory puts a statPath check
 * in front of readFile.
 */
#include "sys/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/unique_fd.hpp"

namespace qm {

Result<std::string> readDescriptor(int fd, const std::string& path) {
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // One byte more than the size, so the read that finds the end needs no room.
  std::string data(sized ? static_cast<size_t>(st.st_size) + 1 : 65536, '\0');
  size_t used = 0;
  for (;;) {
    // A read into a full buffer would ask for 0 bytes and get 0, which looks like the end of the
    // file. A 100-byte file gets 101 bytes, so the second read still has 1 byte to ask for and
    // finds the end without growing.
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n == 0) {
      data.resize(used);
      return data;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since the calls that follow may change errno.
      const int err = errno;
      ::explicit_bzero(data.data(), used);
      return failErrno("read " + path, err);
    }
    used += static_cast<size_t>(n);
  }
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + path, errno);
  UniqueFd guard(fd);
  return readDescriptor(guard.get(), path);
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
  // Opening a directory for reading succeeds and only the read fails, so it is refused here with a
  // clearer text.
  if (S_ISDIR(st->st_mode)) return fail(path + " isn't a file");
  return readFile(path);
}

}  // namespace qm
