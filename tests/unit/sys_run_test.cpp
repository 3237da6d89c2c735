#include "sys/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace qm {
namespace {

TEST(RunCapture, CapturesStdoutOnly) {
  auto r = runCapture("sh", {"-c", "printf 'out\\n'; printf 'err' >&2"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "out\n");
}

TEST(RunCapture, ArgumentsAreNotReparsed) {
  // Shell syntax inside an argument reaches the program as data.
  auto r = runCapture("printf", {"%s|", "a b", "$(echo x);", "'q'"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "a b|$(echo x);|'q'|");
}

TEST(RunCapture, StandardInputIsNullDevice) {
  auto r = runCapture("sh", {"-c", "cat; echo done"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "done\n");
}

TEST(RunCapture, NonZeroExitIsAnError) {
  auto r = runCapture("sh", {"-c", "echo partial; exit 3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "exit status 3");
}

TEST(RunCapture, MissingProgramIsNotFound) {
  auto r = runCapture("qm-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno, ENOENT);
}

TEST(RunCapture, NoDescriptorLeaksIntoChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  const std::string probe = "/proc/$$/fd/" + std::to_string(fd);
  auto r =
      runCapture("sh", {"-c", "if [ -e " + probe + " ]; then echo leaked; else echo closed; fi"});
  ::close(fd);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "closed\n");
}

}  // namespace
}  // namespace qm
