/*
 * Renders indented JSON line by line for a terminal, with or without colour. Formatter splits the
 * text into lines, settles comment and bracket lines first, then cuts the others into key, value
 * and trailing comma and picks a colour from the look of the value. All output goes through
 * Writer, which drops the escape sequences when colour is off, so both modes share one path.
 * String values pass through decodeEscapeText before multiLines wraps them, so that widths are
 * counted on the text as it is shown.
 */
#include "config/json_display.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "sys/trim.hpp"

namespace qm {
namespace {

// SGR parameters of each kind of piece.
constexpr std::string_view kCommentColour = "37";
constexpr std::string_view kBracketColour = "35;1";
constexpr std::string_view kSeparatorColour = "31;1";
constexpr std::string_view kBooleanColour = "32";
constexpr std::string_view kNullColour = "38;5;209";
constexpr std::string_view kStringColour = "38;5;33";
constexpr std::string_view kOtherColour = "38;5;205";
constexpr std::string_view kDefaultKeyColour = "34";

// The two-character escape of a line break inside a JSON string.
constexpr std::string_view kLineBreakEscape = "\\n";

// Every piece between separators; an empty text gives one empty piece.
std::vector<std::string_view> splitOn(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The piece after the last separator is added below the loop, so "a\n" split at the line break
  // gives "a" and an empty piece.
  for (size_t hit; (hit = text.find(sep, pos)) != std::string_view::npos; pos = hit + sep.size()) {
    parts.push_back(text.substr(pos, hit - pos));
  }
  parts.push_back(text.substr(pos));
  return parts;
}

// A value without its trailing comma, and the comma ("," or empty).
std::pair<std::string_view, std::string_view> cutComma(std::string_view s) {
  if (s.ends_with(',')) return {s.substr(0, s.size() - 1), ","};
  return {s, {}};
}

// Collects the output: coloured pieces as ESC[<params>m<text>ESC[0m, or just
// the text when colour is off.
class Writer {
 public:
  explicit Writer(bool colour) : colour_(colour) {}

  void piece(std::string_view params, std::string_view text, bool newline) {
    if (colour_) {
      open(params);
      out_.append(text).append("\x1b[0m");
    } else {
      out_.append(text);
    }
    if (newline) out_.push_back('\n');
  }

  // Two coloured halves with a single reset after the second.
  void pair(std::string_view params1, std::string_view text1, std::string_view params2,
            std::string_view text2, bool newline) {
    if (colour_) {
      open(params1);
      out_.append(text1);
      open(params2);
      out_.append(text2).append("\x1b[0m");
    } else {
      out_.append(text1).append(text2);
    }
    if (newline) out_.push_back('\n');
  }

  void raw(std::string_view text) { out_.append(text); }
  bool colour() const { return colour_; }
  // Moves the text out and leaves the writer spent, which is why a new Formatter is made for each
  // text.
  std::string take() { return std::move(out_); }

 private:
  void open(std::string_view params) { out_.append("\x1b[").append(params).append("m"); }

  bool colour_;
  std::string out_;
};

class Formatter {
 public:
  Formatter(bool colour, std::string_view keyColour, int width)
      : writer_(colour), keyColour_(keyColour), width_(width) {}

  std::string run(std::string_view text) {
    for (std::string_view line : splitOn(text, "\n")) format(line);
    // Each line has already ended in its own newline, so this adds one blank line after coloured
    // output.
    if (writer_.colour()) writer_.raw("\n");
    return writer_.take();
  }

 private:
  void format(std::string_view line) {
    // Inside a list the structural test is skipped, so an element goes through the comma rule
    // below, which is what notices the end of the list.
    if (!inArray_ && structural(line)) return;
    std::string_view value;
    std::string_view comma;
    if (inArray_) {
      // A list element; the first one without a comma ends the list.
      std::tie(value, comma) = cutComma(line);
      // In a list of objects the first element line is a lone "{" without a comma, so the state
      // ends at once and the object's own lines are read as key lines. In a list of strings it
      // ends at the last element, and the closing bracket is then handled by structural.
      if (comma.empty()) inArray_ = false;
    } else if (const size_t sep = line.find(": "); sep != std::string_view::npos) {
      const std::string_view key = line.substr(0, sep);
      const std::string_view rest = line.substr(sep + 2);
      writer_.pair(keyColour_, key, kSeparatorColour, ": ", false);
      // The key still carries its indentation, so its length plus the two bytes of ": " is the
      // column of the value: four spaces and "user" in quotes make 10, and the value starts at
      // column 12. List elements keep the column of the key line that opened their list.
      valueColumn_ = static_cast<int>(std::min<size_t>(key.size() + 2, INT32_MAX));
      if (rest == "{" || rest == "[") {
        writer_.piece(kBracketColour, rest, true);
        inArray_ = rest == "[";
        return;
      }
      std::tie(value, comma) = cutComma(rest);
    } else {
      std::tie(value, comma) = cutComma(line);
    }
    writeValue(value, line);
    writer_.piece(kSeparatorColour, comma, true);
  }

  // Comment lines and lines made of brackets alone.
  bool structural(std::string_view line) {
    const std::string_view trimmed = trimSpaces(line);
    if (trimmed.starts_with("//") || trimmed.starts_with("#")) {
      writer_.piece(kCommentColour, line, true);
      return true;
    }
    if (trimmed == "{" || trimmed == "[" || trimmed == "}" || trimmed == "]") {
      writer_.piece(kBracketColour, line, true);
      return true;
    }
    if (trimmed == "]," || trimmed == "},") {
      // The line is cut by one byte without trimming, which relies on the comma being its last
      // character.
      writer_.pair(kBracketColour, line.substr(0, line.size() - 1), kSeparatorColour, ",", true);
      return true;
    }
    return false;
  }

  void writeValue(std::string_view value, std::string_view line) {
    if (value == "true" || value == "false") {
      writer_.piece(kBooleanColour, value, false);
    } else if (value == "null") {
      writer_.piece(kNullColour, value, false);
    } else if (trimSpaces(value).starts_with('"')) {
      // Strings with escaped line breaks are broken at those breaks and are not wrapped to the
      // width.
      if (value.find(kLineBreakEscape) != std::string_view::npos) {
        writeMultiLine(value, line);
      } else {
        writer_.piece(kStringColour, multiLines(decodeEscapeText(value), valueColumn_, width_, ""),
                      false);
      }
    } else if (value == "[]" || value == "{}" || trimSpaces(value) == "{") {
      // The trimmed comparison with "{" catches the indented bracket that opens the first object
      // of a list, since that line did not pass through structural.
      writer_.piece(kBracketColour, value, false);
    } else {
      writer_.piece(kOtherColour, value, false);
    }
  }

  // A string with escaped line breaks, shown over several lines; each
  // further line starts just right of the opening quote.
  void writeMultiLine(std::string_view value, std::string_view line) {
    // If the opening quote is at index 7 of the line, the pad is 8 spaces, which puts further text
    // under the first character after the quote.
    const std::string pad(line.find(trimSpaces(value)) + 1, ' ');
    const std::vector<std::string_view> segments = splitOn(value, kLineBreakEscape);
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) writer_.raw(pad);
      writer_.piece(kStringColour, decodeEscapeText(segments[i]), i + 1 < segments.size());
    }
  }

  Writer writer_;
  std::string_view keyColour_;
  int width_;
  bool inArray_ = false;
  int valueColumn_ = 0;
};

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width) {
  if (keyColour.empty()) keyColour = kDefaultKeyColour;
  // The default is filled in by the caller because an empty parameter would produce ESC[m, which
  // resets the colour instead of setting one.
  return Formatter(true, keyColour, width).run(text);
}

std::string PlainJSON(std::string_view text, int width) {
  return Formatter(false, {}, width).run(text);
}

std::string multiLines(std::string_view text, int indent, int width, std::string_view mark) {
  if (width == 0) return std::string(text);
  const int64_t cont = std::min<int64_t>(indent, width / 2);
  // Room is left for a space and a one-byte mark. With indent 12 and width 40, cont is 12, the
  // first line holds 26 bytes and later ones 25 after a pad of 13, so each full line comes to 40.
  // The sums use 64 bits so that extreme int arguments cannot overflow.
  const int64_t firstRoom = int64_t{width} - indent - 2;
  const int64_t nextRoom = int64_t{width} - cont - 3;
  // Too narrow to make progress (or a column left of the line): unwrapped.
  if (indent < 0 || firstRoom < 0 || nextRoom <= 0) return std::string(text);

  const std::string pad(static_cast<size_t>(cont) + 1, ' ');
  const std::string lineEnd = " " + std::string(mark) + "\n";
  const std::vector<std::string_view> lines = splitOn(text, "\n");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    std::string line(lines[i]);
    // A real line break is shown as the two characters of its escape, which count towards the
    // room, and then starts a new output line.
    if (!last) line.append(kLineBreakEscape);
    std::string_view rest = line;
    auto room = static_cast<size_t>(i == 0 ? firstRoom : nextRoom);
    if (i > 0) out.append(pad);
    for (;;) {
      // firstRoom may be 0, in which case nothing is taken here and the text starts on the next
      // line. The loop still ends because nextRoom is known to be positive.
      const size_t n = std::min(rest.size(), room);
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
      if (rest.empty()) break;
      out.append(lineEnd).append(pad);
      room = static_cast<size_t>(nextRoom);
    }
    if (!last) out.append(lineEnd);
  }
  return out;
}

std::string decodeEscapeText(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 3> kEscapes{{
      {"\\u0026", '&'},
      {"\\u003c", '<'},
      {"\\u003e", '>'},
  }};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The sequences are matched in lower case exactly as listed; at any other position one byte is
    // copied and the scan moves on by one.
    const auto hit = std::ranges::find_if(
        kEscapes, [&](const auto& e) { return text.substr(i).starts_with(e.first); });
    if (hit != kEscapes.end()) {
      out.push_back(hit->second);
      i += hit->first.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace qm
