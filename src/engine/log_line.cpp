/*
 * Turns an ended connection's record into one line of JSON for the log. logLine walks the record
 * in a fixed order and hands each field to a Line, which writes the separators and braces straight
 * into the output string. Text values pass through appendJsonText, which lets no raw quote,
 * control character or malformed byte reach the line. Fields with nothing to tell are left out, so
 * a reader must allow for missing keys. Only the formatted second is kept between calls, one copy
 * per thread, so no lock is needed.
 */
#include "engine/log_line.hpp"

#include <charconv>
#include <ctime>

namespace qm {
namespace {

using Clock = ConnectionRecord::Clock;

// The length of the valid UTF-8 sequence at the start of `s`; 0: invalid.
size_t utf8Length(std::string_view s) {
  // `s` must not be empty, since the lead byte is read before any size check.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  uint32_t min = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    // Continuation bytes (0x80 to 0xBF) cannot lead a sequence, and neither can 0xF8 and above.
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9, length 2.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // A code below `min` was written with more bytes than it needs: C0 AF decodes to 0x2F, under
  // 0x80, and is refused.
  return code < min || code > 0x10FFFF || surrogate ? 0 : length;
}

void appendNumber(std::string& out, uint64_t value) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// "2026-12-16T19:30:00.123Z". The text up to the second is kept per thread:
// most lines of a busy second share it.
void appendTime(std::string& out, std::chrono::system_clock::time_point now) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t second = static_cast<std::time_t>(ms.count() / 1000);
  if (second != cachedSecond) {
    std::tm utc{};
    gmtime_r(&second, &utc);
    std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S.", &utc);
    cachedSecond = second;
  }
  const auto millis = static_cast<int>(ms.count() % 1000);
  out += cached;
  // Padded by hand to three digits: 45 ms gives '0', '4', '5'.
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += 'Z';
}

// One JSON object under construction: the constructor opens it and the destructor closes it and
// ends the line. It holds a reference, so the string must outlive it. Keys are written unescaped
// and must be plain literals.
class Line {
 public:
  explicit Line(std::string& out) : out_(out) { out_ += '{'; }
  ~Line() { out_ += "}\n"; }

  void text(std::string_view key, std::string_view value) {
    name(key);
    out_ += '"';
    appendJsonText(out_, value);
    out_ += '"';
  }
  void number(std::string_view key, uint64_t value) {
    name(key);
    appendNumber(out_, value);
  }
  void flag(std::string_view key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
  }
  void optionalText(std::string_view key, std::string_view value) {
    if (!value.empty()) text(key, value);
  }
  void time(std::string_view key, std::chrono::system_clock::time_point now) {
    name(key);
    out_ += '"';
    appendTime(out_, now);
    out_ += '"';
  }

 private:
  void name(std::string_view key) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += key;
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
};

// Whole milliseconds, rounded down. A reversed pair gives 0, because a negative count cast to
// unsigned would become enormous.
uint64_t millisBetween(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

void addTls(Line& line, const SessionFacts& tls) {
  line.text("tls_version", tls.version);
  line.text("cipher", tls.cipher);
  line.optionalText("sni", tls.serverName);
  line.optionalText("alpn", tls.alpn);
  line.flag("resumed", tls.resumed);
  line.optionalText("client_cert_subject", tls.certSubject);
  line.optionalText("client_cert_serial", tls.certSerial);
}

// A phase the connection never reached has no field. dial_ms runs from `opened` and needs both
// times, so a record with `dialled` alone shows only total_ms.
void addTimes(Line& line, const ConnectionRecord& record, Clock::time_point endedAt) {
  if (record.opened) line.number("handshake_ms", millisBetween(record.accepted, *record.opened));
  if (record.opened && record.dialled) {
    line.number("dial_ms", millisBetween(*record.opened, *record.dialled));
  }
  line.number("total_ms", millisBetween(record.accepted, endedAt));
}

}  // namespace

void appendJsonText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    // Runs of plain ASCII, most of every line, go in one piece.
    size_t plain = 0;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto c = static_cast<unsigned char>(text.front());
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c >= 0x80) {
      const size_t length = utf8Length(text);
      if (length == 0) {
        // Only one byte is dropped, so decoding resumes at the next one and valid text after a bad
        // byte survives. A sequence cut off after two bytes, such as E2 82, yields two
        // replacements.
        out += "\\ufffd";
        text.remove_prefix(1);
        continue;
      }
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    } else {
      out += static_cast<char>(c);
    }
    text.remove_prefix(1);
  }
}

std::string logLine(const ConnectionRecord& record, std::string_view tunnel,
                    std::chrono::system_clock::time_point now, Clock::time_point endedAt) {
  std::string out;
  out.reserve(512);
  {
    // The inner block destroys `line` before the return, so the closing brace and newline are in
    // `out` by then. Without it the string could be moved out first and lose them.
    Line line(out);
    line.time("time", now);
    line.text("tunnel", tunnel);
    line.number("id", record.id);
    line.text("client", record.client.address);
    line.number("client_port", record.client.port);
    line.text("listener", record.listener.address);
    line.number("listener_port", record.listener.port);
    if (record.backend) {
      line.text("backend", record.backend->address);
      line.number("backend_port", record.backend->port);
    }
    if (record.tls) addTls(line, *record.tls);
    addTimes(line, record, endedAt);
    line.number("bytes_up", record.bytesUp);
    line.number("bytes_down", record.bytesDown);
    line.text("ended_by", wordOf(record.endedBy));
    line.text("end", wordOf(record.reason));
    if (record.handshakeFailure) line.text("handshake_failure", wordOf(*record.handshakeFailure));
    line.optionalText("error", record.detail);
    line.optionalText("alert", record.alert);
  }
  return out;
}

}  // namespace qm
