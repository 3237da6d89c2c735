/*
 * Builds the text of one syslog datagram and sends nothing itself. syslogFrame puts the priority,
 * the timestamp, the tag and the process id in front of the message.
 */
#include "sys/syslog_frame.hpp"

#include <cstdio>

namespace qm {
namespace {

constexpr int kFacilityDaemon = 3;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mmm dd hh:mm:ss", the day padded with a space.
std::string timestamp(const std::tm& t) {
  char text[32];
  // The unsigned remainder keeps the index inside the table even for a month outside 0-11.
  const char* month = kMonths[static_cast<unsigned>(t.tm_mon) % 12];
  std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", month, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
  return text;
}

bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, turning
  // UTF-8 letters into spaces.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::string syslogFrame(LogSeverity severity, const std::tm& localTime, std::string_view tag,
                        long pid, std::string_view text) {
  // The severity takes the low three bits: a value of 4 gives 3 * 8 + 4 = 28, written "<28>".
  const int priority = kFacilityDaemon * 8 + static_cast<int>(severity);
  std::string out = "<" + std::to_string(priority) + ">" + timestamp(localTime) + " ";
  out.append(tag).append("[").append(std::to_string(pid)).append("]: ");
  for (char c : text) out.push_back(isControl(c) ? ' ' : c);
  return out;
}

}  // namespace qm
