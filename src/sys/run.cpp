/*
 * Runs a program and collects its output through a pipe. runCapture resolves the path, makes the
 * pipe, has SpawnSetup describe the child's signals and descriptors, spawns, and then reads to the
 * end before it waits. The output is returned only when exitStatusError accepts the status; a
 * non-zero exit or a signal gives an error instead.
 */
#include "sys/run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "sys/paths.hpp"

namespace qm {
namespace {

// A pipe whose ends are above the standard descriptors, so that the child's
// redirections of 0-2 can never overwrite them.
struct Pipe {
  int read = -1;
  int write = -1;
};

// Takes over `fd`: when it is 0-2 it is closed and a close-on-exec copy at 3 or above is returned,
// or -1 if copying fails.
int moveAboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno("pipe", errno);
  // pipe2 hands out the lowest free numbers, which can be 0-2 if this process runs with any of
  // those closed.
  Pipe p{moveAboveStdio(fds[0]), moveAboveStdio(fds[1])};
  if (p.read < 0 || p.write < 0) {
    int err = errno;
    if (p.read >= 0) ::close(p.read);
    if (p.write >= 0) ::close(p.write);
    return failErrno("pipe", err);
  }
  return p;
}

// Spawn attributes: default SIGPIPE disposition and an empty signal mask, so
// the child does not inherit what the daemon changed for itself.
class SpawnSetup {
 public:
  explicit SpawnSetup(int outFd) {
    posix_spawnattr_init(&attr_);
    sigset_t sigs;
    sigemptyset(&sigs);
    posix_spawnattr_setsigmask(&attr_, &sigs);
    // The one set serves twice: empty it was the signal mask, and with SIGPIPE added it lists the
    // signals to reset.
    sigaddset(&sigs, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &sigs);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, outFd, 1);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in the order added, so this must follow the dup2, which needs outFd still
    // open.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

Result<int> waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failErrno("wait", errno);
  }
  return status;
}

Status exitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return fail("abnormal exit");
}

}  // namespace

Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path) return std::unexpected(path.error());
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error());

  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so that vector must stay unchanged until the spawn is
  // over.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = 0;
  {
    SpawnSetup setup(pipe->write);
    err = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  }
  ::close(pipe->write);
  // posix_spawn returns its error number rather than setting errno, so `err` stays valid across
  // the close above.
  if (err != 0) {
    ::close(pipe->read);
    return failErrno("exec " + *path, err);
  }
  // Reading comes before waiting: a child that writes more than the pipe holds would otherwise
  // block while this process waits for it. The end is seen only once all write ends are closed,
  // which is why this process has already closed its own.
  std::string output = readAll(pipe->read);
  ::close(pipe->read);
  auto status = waitFor(pid);
  if (!status) return std::unexpected(status.error());
  if (auto st = exitStatusError(*status); !st) return std::unexpected(st.error());
  return output;
}

}  // namespace qm
