/*
 * Checks how a control socket gets its name from a configuration path, which descriptor a daemon
 * accepts as its inherited channel, and what a spawned program inherits. The adoption checks run
 * in forked children, because they overwrite descriptor 3, and report through exit codes: 0 is
 * success and each other value marks the step that failed. The spawn check has a shell report over
 * a pipe passed as its descriptor 3.
 */
#include "launch/control_channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "launch/spawn.hpp"
#include "sys/control_socket.hpp"

namespace qm {
namespace {

TEST(ControlChannel, NameIsTheDigestOfTheAbsolutePath) {
  const std::string expected =
      "quillmere/875efdab0153d5a30897cee834c7cd8065a9d06bac8eb39a2aa02d3b9871017e";
  EXPECT_EQ(controlSocketName("/etc/quillmere/config.json"), expected);
  // The path is cleaned before it is hashed, so different spellings of one file lead to the same
  // socket.
  EXPECT_EQ(controlSocketNameFor("/etc//quillmere/./config.json").value(), expected);

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(controlSocketNameFor("sub/../c.json").value(),
            controlSocketName(std::string(cwd) + "/c.json"));
  EXPECT_NE(controlSocketName("/a/config.json"), controlSocketName("/b/config.json"));
}

// Runs `body` in a child process, where descriptor 3 may be replaced freely;
// returns the child's exit status.
template <class Body>
int inChild(Body body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers copied from the test process, which would
  // otherwise run or be flushed twice.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, apart from the codes 0 to 3 of the bodies.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(ControlChannel, DaemonAdoptsOnlyAChannelAtDescriptor3) {
  // The process id keeps test runs at the same time from binding the same name.
  const std::string name = "quillmere/unit-" + std::to_string(::getpid());
  auto bound = bindControl(name);
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_EQ(inChild([&] {
              if (::dup2(bound->get(), 3) != 3) return 1;
              auto adopted = adoptInheritedControlChannel();
              if (!adopted || adopted->get() != 3) return 2;
              // Not handed on to what the daemon itself starts.
              return (::fcntl(3, F_GETFD) & FD_CLOEXEC) != 0 ? 0 : 3;
            }),
            0);

  auto foreign = bindControl("someone-else/" + std::to_string(::getpid()));
  ASSERT_TRUE(foreign);
  // Two refusals: a control socket whose name has another prefix, and a descriptor that is no
  // socket.
  for (int other : {foreign->get(), ::open("/dev/null", O_RDONLY | O_CLOEXEC)}) {
    EXPECT_EQ(inChild([&] {
                if (::dup2(other, 3) != 3) return 1;
                if (adoptInheritedControlChannel()) return 2;
                return ::fcntl(3, F_GETFD) >= 0 ? 0 : 3;  // left open
              }),
              0);
    if (other != foreign->get()) ::close(other);
  }
}

TEST(SpawnAs, PassesOneDescriptorAsThirdAndNoOther) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(stray, 0);
  const std::string script = "echo passed >&3; if [ -e /proc/$$/fd/" + std::to_string(stray) +
                             " ]; then echo leaked >&3; fi";
  Status st = spawnAs("/bin/sh", {"sh", "-c", script}, me->pw_name, ::getuid(), ::getgid(), out[1]);
  ::close(out[1]);
  ::close(stray);
  ASSERT_TRUE(st) << st.error().text;
  std::string got;
  char buf[256];
  // End of file comes only once every write end is closed, so the parent's copy has to be closed
  // before this loop.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  EXPECT_EQ(got, "passed\n");
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

}  // namespace
}  // namespace qm
