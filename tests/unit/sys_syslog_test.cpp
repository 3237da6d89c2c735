// Syslog framing as a table, and the syslog output on real datagram sockets:
// delivery, an absent socket, and a syslog daemon that binds its socket anew.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "console/messages.hpp"
#include "sys/syslog_frame.hpp"
#include "sys/syslog_output.hpp"
#include "sys/unique_fd.hpp"

namespace qm {
namespace {

std::tm at(int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(SyslogFrame, PriorityTimeTagAndText) {
  struct Case {
    LogSeverity severity;
    std::tm time;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // Facility daemon (3): 3 * 8 + severity.
      {LogSeverity::Err, at(0, 5, 7, 8, 9), "gone", "<27>Jan  5 07:08:09 quillmere[42]: gone"},
      {LogSeverity::Warning, at(11, 31, 23, 59, 59), "w", "<28>Dec 31 23:59:59 quillmere[42]: w"},
      {LogSeverity::Notice, at(5, 10, 0, 0, 0), "Start successfully.",
       "<29>Jun 10 00:00:00 quillmere[42]: Start successfully."},
      {LogSeverity::Info, at(8, 1, 12, 0, 0), R"({"id":1})",
       R"(<30>Sep  1 12:00:00 quillmere[42]: {"id":1})"},
      // Control bytes never start another entry nor reach a terminal.
      {LogSeverity::Warning, at(2, 3, 4, 5, 6), "a\nb\r\x1b[31mc\x7f",
       "<28>Mar  3 04:05:06 quillmere[42]: a b  [31mc "},
      {LogSeverity::Warning, at(2, 3, 4, 5, 6), "", "<28>Mar  3 04:05:06 quillmere[42]: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syslogFrame(c.severity, c.time, "quillmere", 42, c.text), c.expected);
  }
}

// A syslog daemon's socket: a datagram socket bound at a path of a private
// directory.
class SyslogSocket {
 public:
  explicit SyslogSocket(const std::string& path) : path_(path) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  // Gone as a restarting syslog daemon's socket goes: closed and removed.
  ~SyslogSocket() {
    fd_.reset();
    ::unlink(path_.c_str());
  }

  // The next datagram; empty after 60 s without one.
  std::string receive() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return {};
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  bool idle() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

class SyslogOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-syslog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::pipe2(terminal_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  void TearDown() override {
    ::close(terminal_[0]);
    ::close(terminal_[1]);
    std::filesystem::remove_all(dir_);
  }

  std::string path() const { return dir_ + "/log"; }
  std::string terminalText() {
    char buf[4096];
    const ssize_t n = ::read(terminal_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // What follows the priority and time stamp of `datagram`.
  static std::string body(const std::string& datagram) {
    const std::string tag = "quillmere[" + std::to_string(::getpid()) + "]: ";
    const size_t at = datagram.find(tag);
    return at == std::string::npos ? "no tag in " + datagram : datagram.substr(at + tag.size());
  }

  std::string dir_;
  int terminal_[2] = {-1, -1};
};

TEST_F(SyslogOutputTest, SendsEachMessageAsOneDatagramWithoutColour) {
  SyslogSocket daemon(path());
  SyslogOutput output(path(), "quillmere", false, terminal_[1]);
  const Error err{"connect 127.0.0.1:1: Connection refused"};
  const std::vector<MsgArg> args{"<a -> b>"};
  output.put(renderMessage(false, kWarning, false, "Failed to dial %s.", args, &err));
  output.put(renderMessage(false, kSuccess, false, "Start successfully.", {}, nullptr));
  output.putLine(LogSeverity::Info, R"({"id":7})");

  const std::string warning = daemon.receive();
  EXPECT_TRUE(warning.starts_with("<28>")) << warning;
  EXPECT_EQ(body(warning),
            "Failed to dial <a -> b>. Error: connect 127.0.0.1:1: Connection refused.");
  const std::string note = daemon.receive();
  EXPECT_TRUE(note.starts_with("<29>")) << note;
  EXPECT_EQ(body(note), "Start successfully.");
  const std::string line = daemon.receive();
  EXPECT_TRUE(line.starts_with("<30>")) << line;
  EXPECT_EQ(body(line), R"({"id":7})");
  EXPECT_EQ(terminalText(), "");
}

TEST_F(SyslogOutputTest, CountsWhatIsLostWhileNoSocketIsThereAndReportsItAfterARestart) {
  SyslogOutput output(path(), "quillmere", true, terminal_[1]);
  const std::vector<MsgArg> one{1};
  const std::string note = renderMessage(false, kSuccess, true, "note %d.", one, nullptr);
  {
    SyslogSocket first(path());
    output.put(note);
    EXPECT_EQ(body(first.receive()), "note 1.");
  }
  // The daemon is gone: the connected socket is refused, the path is empty.
  output.put(note);
  output.putLine(LogSeverity::Info, "line");
  const std::string told = terminalText();
  EXPECT_TRUE(told.starts_with("WARNING: Failed to send a message to syslog socket " + path()))
      << told;
  EXPECT_NE(told.find("Error: "), std::string::npos) << told;

  // A new daemon binds the same path: the count comes first, then the message.
  SyslogSocket second(path());
  output.putLine(LogSeverity::Info, "back");
  const std::string report = second.receive();
  EXPECT_TRUE(report.starts_with("<28>")) << report;
  EXPECT_EQ(body(report),
            "Dropped 2 messages while syslog socket " + path() + " could not be reached.");
  EXPECT_EQ(body(second.receive()), "back");
  EXPECT_TRUE(second.idle());
  // The outage was told once, and nothing since.
  EXPECT_EQ(terminalText(), "");
}

}  // namespace
}  // namespace qm
