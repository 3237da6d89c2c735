// The message writer on a real pipe: order and wholeness, a reader that
// stops reading, and repeats of one message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/message_writer.hpp"
#include "console/messages.hpp"
#include "console/repeat_limiter.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimiter::Clock;

TEST(RepeatLimiter, BurstPerKeyAndWindowThenCounts) {
  RepeatLimiter limiter(3, 1s);
  const Clock::time_point t0{};
  std::optional<RepeatLimiter::Suppressed> ended;
  using enum RepeatLimiter::Verdict;
  std::vector<RepeatLimiter::Verdict> verdicts;
  for (int i = 0; i < 6; ++i) verdicts.push_back(limiter.admit("a", t0 + 10ms * i, ended));
  EXPECT_EQ(verdicts, (std::vector{Admitted, Admitted, Admitted, FirstCounted, Counted, Counted}));
  for (int i = 6; i < 10; ++i) limiter.admit("a", t0 + 10ms * i, ended);
  EXPECT_FALSE(ended);
  EXPECT_EQ(limiter.admit("b", t0 + 500ms, ended), Admitted);  // each key has its own burst
  EXPECT_EQ(limiter.nextReport(), t0 + 1s);                    // only "a" suppressed any

  // The next "a" after the window opens a new one and hands over the count.
  EXPECT_EQ(limiter.admit("a", t0 + 1s, ended), Admitted);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->key, "a");
  EXPECT_EQ(ended->count, 7);
  EXPECT_EQ(limiter.nextReport(), std::nullopt);

  // A key that goes quiet is reported by a sweep after its window.
  for (int i = 0; i < 5; ++i) limiter.admit("b", t0 + 600ms, ended);
  EXPECT_TRUE(limiter.sweep(t0 + 1400ms).empty());  // "b" opened at 500ms
  const auto swept = limiter.sweep(t0 + 1500ms);
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].key, "b");
  EXPECT_EQ(swept[0].count, 3);
  EXPECT_EQ(limiter.admit("b", t0 + 1500ms, ended), Admitted);
  EXPECT_FALSE(ended);  // the sweep reported it already
}

// A pipe whose write end the writer uses; the test reads the other end.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // One page, so that a few messages fill it.
    EXPECT_GT(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }

  // Reads until `done` holds for what was read, or 60 s passed.
  template <class Done>
  std::string readUntil(Done done) {
    const auto deadline = Clock::now() + 60s;
    while (!done(text_) && Clock::now() < deadline) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) text_.append(buf, static_cast<size_t>(n));
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string text_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string warning(int i) {
  // Two lines, so that a message cut or interleaved shows.
  return "WARNING: message " + std::to_string(i) + " " + std::string(100, 'x') +
         "\n         Error: cause " + std::to_string(i) + ".\n";
}

// What a stalled reader finally reads: whole messages in order, and between
// two of them reports whose counts add up to exactly the messages missing.
struct Reading {
  int accounted = 0;  // delivered or counted as dropped
  int delivered = 0;
  bool wellFormed = true;
  std::vector<std::string> rest;  // lines after the last message or report
};

Reading readBack(const std::vector<std::string>& lines) {
  Reading r;
  int next = 0;          // the next message number expected
  int64_t reported = 0;  // dropped since the last delivered message
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("WARNING: Dropped ")) {
      reported += std::stoll(line.substr(17));
      if (!line.ends_with(" messages while standard error was not read.")) r.wellFormed = false;
      continue;
    }
    if (!line.starts_with("WARNING: message ")) break;
    const int n = std::stoi(line.substr(17));
    if (n - next != reported || i + 1 == lines.size() ||
        line != "WARNING: message " + std::to_string(n) + " " + std::string(100, 'x') ||
        lines[i + 1] != "         Error: cause " + std::to_string(n) + ".") {
      r.wellFormed = false;
    }
    ++r.delivered;
    next = n + 1;
    reported = 0;
    ++i;
  }
  r.accounted = next + static_cast<int>(reported);
  r.rest.assign(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
  return r;
}

TEST(MessageWriter, StalledReaderDropsCountsAndReportsOnceItReadsAgain) {
  Pipe pipe;
  constexpr int kPosted = 2000;
  MessageWriter writer(pipe.writeEnd(), true, {.queueBytes = 8 * 1024});
  // Nobody reads yet: every post must still return.
  for (int i = 0; i < kPosted; ++i) writer.post(warning(i));
  pipe.readUntil([&](const std::string& t) { return readBack(linesOf(t)).accounted == kPosted; });
  writer.writeNow("WARNING: last\n");
  const Reading r = readBack(
      linesOf(pipe.readUntil([](const std::string& t) { return contains(t, "WARNING: last\n"); })));
  EXPECT_TRUE(r.wellFormed);
  EXPECT_EQ(r.accounted, kPosted);
  EXPECT_GT(r.delivered, 0);
  EXPECT_LT(r.delivered, kPosted);
  EXPECT_EQ(r.rest, std::vector<std::string>{"WARNING: last"});
}

TEST(MessageWriter, RepeatsBeyondTheBurstAreCountedAndReported) {
  Pipe pipe;
  const std::string repeated = renderMessage(false, kWarning, false, "Failed to dial: %s.",
                                             std::vector<MsgArg>{"<a -> b>"}, nullptr);
  MessageWriter writer(pipe.writeEnd(), false, {.burst = 2, .window = 200ms});
  // Nothing follows the repeats: the writer reports them on its own.
  for (int i = 0; i < 50; ++i) writer.post(repeated);
  const std::string report = "Suppressed \x1b[38;5;36m";
  const std::string text = pipe.readUntil(
      [&](const std::string& t) { return contains(t, report) && t.ends_with("\n"); });
  // Every one of the 50 is either written or counted in a report.
  size_t written = 0;
  for (size_t at = 0; (at = text.find(repeated, at)) != std::string::npos; at += repeated.size()) {
    ++written;
  }
  int64_t counted = 0;
  for (size_t at = 0; (at = text.find(report, at)) != std::string::npos;) {
    at += report.size();
    counted += std::stoll(text.substr(at));
  }
  EXPECT_GE(written, 2u);
  EXPECT_EQ(static_cast<int64_t>(written) + counted, 50);
  // The report names the message in plain text after its coloured count.
  EXPECT_TRUE(contains(text, "\x1b[38;5;208m repeats of: \x1b[38;5;32mFailed to dial: <a -> b>."))
      << text;
}

// Repeats of "WARNING: again" written, or counted in a report; -1 when a
// line is anything else.
int64_t repeatsAccounted(const std::string& text) {
  int64_t accounted = 0;
  for (const std::string& line : linesOf(text)) {
    if (line == "WARNING: again") {
      ++accounted;
    } else if (line.starts_with("WARNING: Suppressed ") && line.ends_with(" repeats of: again")) {
      accounted += std::stoll(line.substr(20));
    } else if (line.starts_with("WARNING: Dropped ")) {
      accounted += std::stoll(line.substr(17));
    } else {
      return -1;
    }
  }
  return accounted;
}

// Repeats across many windows while nobody reads: the reports of repeats
// need room like any message, and what finds none is counted as dropped, so
// each repeat is still written or counted exactly once.
TEST(MessageWriter, RepeatReportsThatFindNoRoomAreCountedAsDropped) {
  Pipe pipe;
  constexpr int kPosted = 400;
  MessageWriter writer(pipe.writeEnd(), true, {.queueBytes = 512, .burst = 1, .window = 2ms});
  for (int i = 0; i < kPosted; ++i) {
    writer.post("WARNING: again\n");
    std::this_thread::sleep_for(1ms);
  }
  const std::string text = pipe.readUntil([](const std::string& t) {
    return repeatsAccounted(t) >= kPosted || repeatsAccounted(t) < 0;
  });
  EXPECT_EQ(repeatsAccounted(text), kPosted) << text;
}

TEST(MessageWriter, WriteNowWaitsForItsTextAfterEverythingPosted) {
  Pipe pipe;
  MessageWriter writer(pipe.writeEnd(), true);
  writer.post("WARNING: one\n");
  writer.post("WARNING: two\n");
  writer.writeNow("ABORTED: three\n");
  EXPECT_TRUE(writer.flush(0ms));
  EXPECT_EQ(pipe.readUntil([](const std::string& t) { return contains(t, "three\n"); }),
            "WARNING: one\nWARNING: two\nABORTED: three\n");
}

// Lines (such as a connection's) keep their order among the messages, gain a
// line feed, and are never taken for repeats.
TEST(MessageWriter, LinesTakeTheirTurnAndAreNotRepeatLimited) {
  Pipe pipe;
  MessageWriter writer(pipe.writeEnd(), true, {.burst = 1, .window = 60s});
  writer.post("WARNING: one\n");
  for (int i = 0; i < 3; ++i) writer.postLine(LogSeverity::Info, R"({"same":1})");
  writer.writeNow("ABORTED: two\n");
  EXPECT_EQ(pipe.readUntil([](const std::string& t) { return contains(t, "two\n"); }),
            "WARNING: one\n{\"same\":1}\n{\"same\":1}\n{\"same\":1}\nABORTED: two\n");
}

}  // namespace
}  // namespace qm
