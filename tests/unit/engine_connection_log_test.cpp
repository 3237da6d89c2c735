// The connection log's lines and its bounded buffers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection_log.hpp"
#include "engine/log_line.hpp"
#include "engine/record_notes.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(LogLine, TextIsEscapedAndInvalidUtf8Replaced) {
  const struct {
    // One input contains a zero byte, so it is built with its explicit length of 11; a plain
    // literal would end at "nul".
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {std::string("nul\0tab\tnl\n", 11), "nul\\u0000tab\\u0009nl\\u000a"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92"},
      {"bad \xff end", "bad \\ufffd end"},
      {"cut \xe2\x82", "cut \\ufffd\\ufffd"},
      {"overlong \xc0\xaf", "overlong \\ufffd\\ufffd"},
      {"surrogate \xed\xa0\x80", "surrogate \\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonText(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LogLine, CarriesTheRecordInOneLine) {
  ConnectionRecord record;
  record.id = 7;
  // The starting point is arbitrary, as only differences reach the line: handshake_ms is 3 - 0 =
  // 3, dial_ms is 5 - 3 = 2, and total_ms is the 1500 ms up to the end time passed to logLine.
  record.accepted = ConnectionRecord::Clock::time_point(10s);
  record.opened = record.accepted + 3ms;
  record.dialled = record.accepted + 5ms;
  record.client = {"::1", 40000};
  record.listener = {"::1", 443};
  record.backend = PeerAddress{"127.0.0.1", 80};
  record.bytesUp = 12;
  record.bytesDown = 34;
  record.endedBy = EndedBy::Backend;
  record.reason = EndReason::Reset;
  // The `time` field comes from this separate wall clock value, since the record's own time points
  // serve only for durations.
  const auto wall = std::chrono::system_clock::time_point(1'700'000'000'123ms);
  const std::string line = logLine(record, "<t \"1\">", wall, record.accepted + 1500ms);
  EXPECT_EQ(line,
            "{\"time\":\"2023-11-14T22:13:20.123Z\",\"tunnel\":\"<t \\\"1\\\">\",\"id\":7,"
            "\"client\":\"::1\",\"client_port\":40000,\"listener\":\"::1\",\"listener_port\":443,"
            "\"backend\":\"127.0.0.1\",\"backend_port\":80,\"handshake_ms\":3,\"dial_ms\":2,"
            "\"total_ms\":1500,\"bytes_up\":12,\"bytes_down\":34,\"ended_by\":\"backend\","
            "\"end\":\"reset\"}\n");
}

// Each text goes to an endpoint and back and must return unchanged. The cases cover octets of one
// to three digits, shortened runs of zeros and an IPv4-mapped address with its dotted tail.
TEST(LogLine, AddressesAreWrittenAsTheCLibraryWritesThem) {
  for (const char* text : {"0.0.0.0", "9.10.99.100", "255.255.255.255", "127.0.0.1", "::1",
                           "2001:db8::8:800:200c:417a", "::ffff:192.0.2.1"}) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(text), 443);
    const PeerAddress peer = peerAddressOf(endpoint);
    EXPECT_EQ(peer.address, text);
    EXPECT_EQ(peer.port, 443);
  }
}

// An output that stalls until released, as a stuck terminal would.
struct StalledOutput {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Whoever holds this blocks the output; it is separate from `mutex`, which guards `lines`.
  std::mutex gate;
  std::atomic<int> calls{0};

  // The returned function keeps a pointer to this object, so the object must outlive the log that
  // calls it.
  ConnectionLog::Output output() {
    return [this](std::span<const std::string> batch) {
      // Counted before waiting on `gate`, so the test can tell that a batch was handed over while
      // the output is still stuck.
      ++calls;
      std::lock_guard held(gate);
      std::lock_guard lock(mutex);
      lines.insert(lines.end(), batch.begin(), batch.end());
    };
  }
};

TEST(ConnectionLog, AFullBufferDropsAndCountsLinesWithoutWaiting) {
  StalledOutput out;
  std::vector<std::string> warnings;
  std::mutex warned;
  Reporter reporter(true, [&](std::string_view text) {
    std::lock_guard lock(warned);
    warnings.emplace_back(text);
  });
  {
    // The bound of 100 bytes has room for one line of 60 but not for two, which would need 120.
    // With 'b' already taken by the stalled output, 'c' fits in the buffer and 'd' does not.
    ConnectionLog log(1, out.output(), reporter, {.bufferBytes = 100, .period = 10ms});
    log.add(std::string(60, 'a'));
    // Line 'a' has to be through before the gate closes, so that the second call of the output can
    // only be for 'b'.
    log.flush(5s);
    out.gate.lock();  // the output stalls from here on
    log.add(std::string(60, 'b'));
    // Until the log thread has taken the line and waits on the output.
    for (int i = 0; i < 500 && out.calls < 2; ++i) std::this_thread::sleep_for(10ms);
    // The loop above gives up after 500 pauses of 10 ms, so a line that is never taken fails here
    // and does not hang the test.
    EXPECT_EQ(out.calls, 2);
    log.add(std::string(60, 'c'));
    log.add(std::string(60, 'd'));  // over the bound: dropped
    // This same thread holds the gate, so an `add` that waited for the output would never get this
    // far.
    out.gate.unlock();
    log.flush(5s);
    log.flush(5s);
  }
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0][0], 'a');
  EXPECT_EQ(out.lines[1][0], 'b');
  EXPECT_EQ(out.lines[2][0], 'c');
  std::lock_guard lock(warned);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("1 connection log lines were dropped"), std::string::npos);
}

}  // namespace
}  // namespace qm
