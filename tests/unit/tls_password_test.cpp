#include "tls/password.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace qm {
namespace {

// Standard input replaced by `fd` for the life of the object.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) {
    if (fd >= 0) {
      dup2(fd, STDIN_FILENO);
      close(fd);
    } else {
      close(STDIN_FILENO);
    }
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// A pipe that already holds `data` and is closed for writing.
int pipeHolding(const std::string& data) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fds[1]);
  return fds[0];
}

// GetPassword's output: a pipe, opened before standard input is replaced so
// that it can never take descriptor 0.
class Output {
 public:
  Output() { EXPECT_EQ(pipe(fds_), 0); }
  ~Output() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Everything written so far; only for a single call, as it closes the pipe.
  std::string written() {
    close(fds_[1]);
    fds_[1] = -1;
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(GetPassword, ReadsOneTrimmedLineFromAPipe) {
  struct Case {
    const char* name;
    std::string input, prompt, text, written;
    bool error;
  };
  const Case cases[] = {
      {"plain answer", "secret\n", "Enter k pass phrase: ", "secret", "Enter k pass phrase: \n",
       false},
      {"white space around, inside kept", " \t two words \r\n", "P: ", "two words", "P: \n", false},
      {"empty line", "\n", "P: ", "", "P: \n", false},
      {"no prompt still ends with a line feed", "x\n", "", "x", "\n", false},
      {"end of input without a line feed", "  partial ", "P: ", "partial", "P: \n", true},
      {"input already at its end", "", "P: ", "", "P: \n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    StdinFrom in(pipeHolding(c.input));
    PasswordAnswer a = GetPassword(c.prompt, out.fd());
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.error.has_value(), c.error);
    EXPECT_EQ(out.written(), c.written);
  }
}

TEST(GetPassword, LeavesTheFollowingLinesForLaterPrompts) {
  Output out;
  StdinFrom in(pipeHolding("first\nsecond\n"));
  EXPECT_EQ(GetPassword("", out.fd()).text, "first");
  EXPECT_EQ(GetPassword("", out.fd()).text, "second");
  PasswordAnswer end = GetPassword("", out.fd());
  EXPECT_EQ(end.text, "");
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.error->text, "end of input");
}

TEST(GetPassword, NullDeviceIsNoTerminalAndEndsAtOnce) {
  // A character device but no terminal: /bin/stty is not run, so nothing but
  // the prompt and its line feed is written.
  Output out;
  StdinFrom in(open("/dev/null", O_RDONLY));
  testing::internal::CaptureStderr();
  PasswordAnswer a = GetPassword("P: ", out.fd());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(a.text, "");
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->text, "end of input");
  EXPECT_EQ(out.written(), "P: \n");
}

TEST(GetPassword, ClosedStandardInputIsAnError) {
  Output out;
  StdinFrom in(-1);
  PasswordAnswer a = GetPassword("P: ", out.fd());
  EXPECT_EQ(a.text, "");
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->text, "read standard input: Bad file descriptor");
  EXPECT_EQ(out.written(), "P: \n");
}

}  // namespace
}  // namespace qm
