/*
 * Creates the temporary file that carries the configuration between processes, and deletes it
 * again. Random names are tried until an exclusive open succeeds, then data, mode and owner are
 * applied through the descriptor. Creation and removal both take the directory from tempDirectory,
 * so the two processes must see the same TMPDIR for the file to count as temporary.
 */
#include "launch/tempfile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys/paths.hpp"

namespace qm {
namespace {

constexpr int kMaxNameTries = 10000;

Result<uint32_t> randomNumber() {
  uint32_t n = 0;
  ssize_t got;
  do {
    got = getrandom(&n, sizeof n, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof n)) return failErrno("getrandom", errno);
  return n;
}

// A write may take fewer bytes than asked: if 4 of 10 go out, the loop continues with the
// remaining 6.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Mode and owner are set through the descriptor, so they reach the file that
// was created even if its name is replaced meanwhile.
Status fillAndHandOver(int fd, std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                       const std::string& path) {
  if (auto st = writeAll(fd, data, path); !st) return st;
  if (::fchmod(fd, mode) != 0) return failErrno("chmod " + path, errno);
  if (::fchown(fd, uid, gid) != 0) return failErrno("chown " + path, errno);
  return {};
}

}  // namespace

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

TempFile CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                          std::string_view prefix) {
  std::string dir = tempDirectory();
  if (dir.back() != '/') dir.push_back('/');
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    auto n = randomNumber();
    if (!n) return {"", n.error()};
    std::string path = dir + std::string(prefix) + std::to_string(*n);
    // O_EXCL refuses a name that exists, even as a symbolic link, and 0600 keeps other ordinary
    // users out before the final mode is set.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return {"", failErrno("open " + path, errno).error()};
    Status st = fillAndHandOver(fd, data, mode, uid, gid, path);
    if (::close(fd) != 0 && st) st = failErrno("close " + path, errno);
    // The path goes back with the error, so the caller can delete the partly prepared file.
    if (!st) return {path, st.error()};
    return {path, std::nullopt};
  }
  return {"", Error{"no unused temporary file name in " + dir, EEXIST}};
}

Status removeIfTemporary(const std::string& path) {
  std::string prefix = tempDirectory();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // "/tmp" and "/tmp//" both become "/tmp/", and the closing slash keeps "/tmpx/f" from matching.
  // A path outside the directory is left in place and counts as success.
  prefix.push_back('/');
  // Judged on the cleaned path, so "/tmp/../etc/x" does not count as inside.
  if (!cleanPath(path).starts_with(prefix) || !path.starts_with(prefix)) return {};
  if (::unlink(path.c_str()) != 0) return failErrno("remove " + path, errno);
  return {};
}

}  // namespace qm
