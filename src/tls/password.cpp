#include "tls/password.hpp"

#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "sys/trim.hpp"

namespace qm {
namespace {

constexpr std::array<int, 4> kStopSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

struct termios savedTermios;

// Puts the terminal back as it was before "stty -echo", then lets the signal
// take its default action (SA_RESETHAND already reinstated it; the re-raised
// signal is delivered once the handler returns). Only async-signal-safe calls.
extern "C" void restoreTerminalAndDie(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
  raise(sig);
}

// While it lives, a stop signal restores the terminal before ending the
// process. Signals that the process ignores stay ignored.
class EchoRestorer {
 public:
  EchoRestorer() {
    if (tcgetattr(STDIN_FILENO, &savedTermios) != 0) return;
    struct sigaction action = {};
    action.sa_handler = restoreTerminalAndDie;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kStopSignals) sigaddset(&action.sa_mask, sig);
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      struct sigaction old = {};
      if (sigaction(kStopSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      installed_[i] = sigaction(kStopSignals[i], &action, &old_[i]) == 0;
    }
  }
  ~EchoRestorer() {
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      if (installed_[i]) sigaction(kStopSignals[i], &old_[i], nullptr);
    }
  }
  EchoRestorer(const EchoRestorer&) = delete;
  EchoRestorer& operator=(const EchoRestorer&) = delete;

 private:
  std::array<struct sigaction, kStopSignals.size()> old_{};
  std::array<bool, kStopSignals.size()> installed_{};
};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes the closing line feed whichever way GetPassword returns.
class LineFeedOnReturn {
 public:
  explicit LineFeedOnReturn(int fd) : fd_(fd) {}
  ~LineFeedOnReturn() { writeAll(fd_, "\n"); }
  LineFeedOnReturn(const LineFeedOnReturn&) = delete;
  LineFeedOnReturn& operator=(const LineFeedOnReturn&) = delete;

 private:
  int fd_;
};

// Runs "/bin/stty <arg>" with the standard streams, no other descriptors, an
// empty environment, and waits for it; its exit status is not examined.
Status runStty(const char* arg) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::array<char*, 3> argv = {const_cast<char*>("stty"), const_cast<char*>(arg), nullptr};
  std::array<char*, 1> envp = {nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, "/bin/stty", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return failErrno("start /bin/stty", err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failErrno("wait for /bin/stty", errno);
  }
  return {};
}

// Appends one byte; a full buffer moves to a larger one and the old one is
// wiped, so no copy of the pass phrase stays behind in freed memory.
void appendWiped(std::string& line, char c) {
  if (line.size() == line.capacity()) {
    std::string bigger;
    bigger.reserve(line.capacity() * 2);
    bigger = line;
    OPENSSL_cleanse(line.data(), line.size());
    line.swap(bigger);
  }
  line.push_back(c);
}

// One line from standard input, byte by byte so that nothing after the line
// feed is consumed (later prompts read the following lines).
std::optional<Error> readLine(std::string& line) {
  line.reserve(128);
  for (;;) {
    char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("read standard input", errno).error();
    if (n == 0) return Error{"end of input"};
    appendWiped(line, c);
    if (c == '\n') return std::nullopt;
  }
}

std::optional<Error> readLineWithoutEcho(std::string& line) {
  EchoRestorer restorer;
  if (auto off = runStty("-echo"); !off) return off.error();
  std::optional<Error> err = readLine(line);
  Status on = runStty("echo");
  if (!err && !on) err = on.error();
  return err;
}

}  // namespace

PasswordAnswer GetPassword(std::string_view prompt, int outFd) {
  if (!prompt.empty()) writeAll(outFd, prompt);
  LineFeedOnReturn lineFeed(outFd);
  // Only a terminal has an echo to switch off: stty on another character
  // device (such as /dev/null) fails and says so on standard error.
  const bool terminal = isatty(STDIN_FILENO) == 1;
  std::string line;
  PasswordAnswer answer;
  answer.error = terminal ? readLineWithoutEcho(line) : readLine(line);
  answer.text = std::string(trimAsciiSpace(line));
  OPENSSL_cleanse(line.data(), line.size());
  return answer;
}

}  // namespace qm
