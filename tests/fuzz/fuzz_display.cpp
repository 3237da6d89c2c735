// JSON display formatter: the first two bytes pick a width (signed 16-bit,
// so 0, the odd widths 1 to 6 and negative ones come up), the next two an
// indent; the rest is the text. Checks that wrapping loses or adds no byte of
// the text and keeps every continuation line within the width, and that the
// plain form writes no escape sequence of its own.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/json_display.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::string_view kMark = "~";

int16_t readInt16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  for (size_t at; (at = s.find('\n')) != std::string_view::npos; s.remove_prefix(at + 1)) {
    lines.push_back(s.substr(0, at));
  }
  lines.push_back(s);
  return lines;
}

// The wrapped text taken apart again: the chunks joined must give the text
// with each line break written as the two characters backslash and n.
void checkWrapped(std::string_view text, std::string_view out, int indent, int width) {
  if (width == 0) {
    QM_FUZZ_CHECK(out == text);
    return;
  }
  if (out == text) return;  // no wrapping needed, or too narrow to wrap
  const auto pad = static_cast<size_t>(std::min(indent, width / 2)) + 1;
  const std::string lineEnd = " " + std::string(kMark);
  const auto lines = splitLines(out);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) {
      QM_FUZZ_CHECK(static_cast<int>(line.size()) <= width);
      QM_FUZZ_CHECK(line.substr(0, pad) == std::string(pad, ' '));
      line.remove_prefix(pad);
    } else {
      QM_FUZZ_CHECK(static_cast<int>(line.size()) <= width - indent);
    }
    if (i + 1 < lines.size()) {
      QM_FUZZ_CHECK(line.ends_with(lineEnd));
      line.remove_suffix(lineEnd.size());
    }
    joined += line;
  }
  std::string expected;
  for (char c : text) expected += c == '\n' ? std::string("\\n") : std::string(1, c);
  QM_FUZZ_CHECK(joined == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int width = readInt16(data);
  const int indent = readInt16(data + 2);
  const std::string_view text = qm::fuzz::asText(data + 4, size - 4);

  checkWrapped(text, qm::multiLines(text, indent, width, kMark), indent, width);

  const std::string plain = qm::PlainJSON(text, width);
  if (text.find('\x1b') == std::string_view::npos) {
    QM_FUZZ_CHECK(plain.find('\x1b') == std::string::npos);
  }
  (void)qm::ColorJSON(text, "", width);
  (void)qm::ColorJSON(text, "38;5;1", width);
  (void)qm::decodeEscapeText(text);
  return 0;
}
