#include "launch/spawn.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace qm {
namespace {

// What the child reports through the status pipe when it fails before exec.
struct ChildFailure {
  int stage;
  int err;
};

constexpr const char* kStages[] = {"setgroups", "setgid", "setuid", "exec", "dup2"};

// Marks every descriptor above the standard streams close-on-exec, so none
// but 0-2 reaches the daemon process.
void closeOnExecAbove2() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < max && fd < (1L << 20); ++fd)
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void childFail(int pipeFd, int stage) {
  ChildFailure f{stage, errno};
  [[maybe_unused]] ssize_t n = ::write(pipeFd, &f, sizeof f);
  ::_exit(127);
}

// Makes `fd` the child's descriptor 3, kept across exec. dup2 onto itself
// would leave close-on-exec set, so that case clears the flag instead.
bool passAsFd3(int fd) {
  if (fd == 3) return ::fcntl(3, F_SETFD, 0) == 0;
  return ::dup2(fd, 3) == 3;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeDaemon(int pipeFd, const char* path, char* const* argv,
                               const std::vector<gid_t>* groups, uid_t uid, gid_t gid, int passFd) {
  closeOnExecAbove2();
  // The status pipe must not be the descriptor that gets replaced.
  if (passFd >= 0 && pipeFd == 3) pipeFd = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
  if (passFd >= 0 && !passAsFd3(passFd)) childFail(pipeFd, 4);
  if (groups != nullptr && ::setgroups(groups->size(), groups->data()) != 0) childFail(pipeFd, 0);
  if (::setgid(gid) != 0) childFail(pipeFd, 1);
  if (::setuid(uid) != 0) childFail(pipeFd, 2);
  ::execv(path, argv);
  childFail(pipeFd, 3);
}

// A superuser launch must not hand its own supplementary groups (root's among
// them) to the daemon: it gets the run-as user's groups instead. Looked up
// before fork, since the child may only make async-signal-safe calls.
std::optional<std::vector<gid_t>> supplementaryGroups(const std::string& user, gid_t gid) {
  if (::geteuid() != 0) return std::nullopt;
  int n = 32;
  std::vector<gid_t> groups(n);
  while (::getgrouplist(user.c_str(), gid, groups.data(), &n) < 0) groups.resize(n);
  groups.resize(n);
  return groups;
}

}  // namespace

Status spawnAs(const std::string& path, const std::vector<std::string>& argv,
               const std::string& user, uint32_t uid, uint32_t gid, int passFd) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  const auto groups = supplementaryGroups(user, gid);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno("pipe", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return failErrno("fork", err);
  }
  if (pid == 0)
    becomeDaemon(fds[1], path.c_str(), cargv.data(), groups ? &*groups : nullptr, uid, gid, passFd);

  ::close(fds[1]);
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(fds[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n != static_cast<ssize_t>(sizeof f)) return {};  // exec succeeded: the pipe closed
  ::waitpid(pid, nullptr, 0);
  return fail(std::string(kStages[f.stage]) + ": " + std::strerror(f.err), f.err);
}

}  // namespace qm
